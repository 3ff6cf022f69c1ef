/*
 * catalog_store_pg.cpp - a catalog held by one PostgreSQL database, shared by every process
 * that opens it by the server's address. The tables, and how batches write them, are
 * catalog_pg_tables.h's; here a batch is one transaction and the open streams every
 * reference back a row at a time, so that a large catalog is never held twice.
 */
#include "catalog_pg_postings.h"
#include "catalog_pg_tables.h"
#include "catalog_store.h"

#include <mutex>

namespace kestro::catalog {

namespace {

// Rows read between two calls of the caller's abort callback during an open.
constexpr uint32_t rows_per_poll = 64;

class PgStore final : public Store {
  public:
    PgStore(const std::string& address, const OpenRequest& request)
        : readonly_(request.flags & KESTRO_CATALOG_OPEN_READONLY), abort_(request.abort),
          abort_data_(request.abort_data), tables_(address) {
        poll();
        if (request.flags & KESTRO_CATALOG_OPEN_CREATE) tables_.create();
        schema_ = tables_.check();
        pg::prepare_lookups(tables_);
        if (readonly_) // the server refuses a write too, should one ever be tried
            tables_.db().exec("SET default_transaction_read_only = on",
                              "cannot open catalog " + tables_.name());
        else
            tables_.prepare_writes();
    }

    void load(const std::function<void(EntryPtr)>& sink) override {
        std::lock_guard lock(mutex_);
        read_all(sink);
        abort_ = nullptr; // the open is over: the callback is not called from here on
    }

    void apply(const std::vector<Change>& changes) override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        std::lock_guard lock(mutex_);
        tables_.begin();
        try {
            tables_.write(pg::in_lock_order(changes));
            tables_.db().exec("COMMIT", "cannot write catalog " + tables_.name());
            wrote_ = true;
        } catch (...) {
            tables_.rollback();
            throw;
        }
    }

    void verify(const std::function<void(EntryPtr)>& sink) override {
        std::lock_guard lock(mutex_);
        tables_.db().reconnect_if_lost();
        schema_ = tables_.check(); // another program may have changed it since the open
        read_all(sink);
    }

    uint64_t file_size() const override {
        std::lock_guard lock(mutex_);
        return tables_.size();
    }
    uint32_t schema_version() const override { return schema_; }
    RemoteLookup* remote_lookup() override { return &lookups_; }
    void compact() override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        std::lock_guard lock(mutex_);
        pg::compact(tables_);
    }
    void compact_if_due() override {
        std::lock_guard lock(mutex_);
        if (wrote_ && pg::compaction_due(tables_)) pg::compact(tables_, false);
    }

  private:
    void poll() {
        if (abort_ && abort_(abort_data_))
            fail(KESTRO_CATALOG_E_ABORTED, "opening catalog " + tables_.name() + " was aborted");
    }

    void read_all(const std::function<void(EntryPtr)>& sink) {
        tables_.start_reading();
        try {
            uint32_t rows = 0;
            while (EntryPtr e = tables_.next_row()) {
                if (++rows % rows_per_poll == 0) poll();
                sink(std::move(e));
            }
        } catch (...) {
            tables_.drain();
            throw;
        }
    }

    bool readonly_;
    kestro_catalog_abort_fn abort_; // null once the open is over
    void* abort_data_;
    mutable std::mutex mutex_; // one statement at a time on the connection
    mutable pg::Tables tables_;
    uint32_t schema_ = pg::current_schema;
    pg::ServerLookup lookups_{{&tables_}, mutex_};
    bool wrote_ = false; // a batch was committed since the open
};

} // namespace

std::unique_ptr<Store> open_pg_store(const std::string& address, const OpenRequest& request) {
    return std::make_unique<PgStore>(address, request);
}

} // namespace kestro::catalog
