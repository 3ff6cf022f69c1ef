/*
 * catalog_store_memory.cpp - the store of a catalog that lives in memory only: a map of
 * the entries, shared with the index, so that a large test catalog is held once.
 */
#include "catalog_store.h"

#include <map>

namespace kestro::catalog {

namespace {

class MemoryStore final : public Store {
  public:
    void load(const std::function<void(EntryPtr)>& sink) override {
        for (const auto& [key, entry] : entries_)
            sink(entry);
    }
    void apply(const std::vector<Change>& changes) override {
        // Keep what each change overwrote so that a failure part way puts it back.
        std::vector<std::pair<Key, EntryPtr>> undo;
        undo.reserve(changes.size());
        try {
            for (const Change& c : changes) {
                Key key =
                    c.remove ? Key{c.id_source, c.identifier} : Key{c.entry->id_source, c.entry->identifier};
                auto it = entries_.find(key);
                undo.emplace_back(key, it == entries_.end() ? nullptr : it->second);
                if (c.remove) {
                    if (it != entries_.end()) entries_.erase(it);
                } else if (it != entries_.end()) {
                    it->second = c.entry;
                } else {
                    entries_.emplace(std::move(key), c.entry);
                }
            }
        } catch (...) {
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                if (it->second)
                    entries_[it->first] = it->second;
                else
                    entries_.erase(it->first);
            }
            throw;
        }
    }
    void verify(const std::function<void(EntryPtr)>& sink) override { load(sink); }
    uint64_t file_size() const override { return 0; }
    uint32_t schema_version() const override { return 1; }

  private:
    using Key = std::pair<std::string, std::string>;
    std::map<Key, EntryPtr> entries_;
};

} // namespace

std::unique_ptr<Store> make_memory_store() {
    return std::make_unique<MemoryStore>();
}

} // namespace kestro::catalog
