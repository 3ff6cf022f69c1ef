/*
 * kestro_catalog.cpp - the catalog's C interface: the catalog object (a store, one index
 * per id source, the open transaction), the result sets handed out, and the boundary where
 * every C++ failure becomes a code and a message.
 *
 * Locking: index_lock is shared by lookups, compares and statistics and taken exclusively
 * only while a committed change is applied to the indexes; write_lock serializes writers
 * (add, remove, transactions, verify) and guards the transaction state and the store. The
 * store is written outside index_lock, so lookups go on while a batch is written. index_lock
 * is a ReaderLock, whose readers write no cache line in common: lookups on many cores at once
 * do not slow each other down entering and leaving it. No thread takes it shared twice.
 */
#include "kestro_catalog.h"

#include "catalog_decision.h"
#include "catalog_fingerprint.h"
#include "catalog_index.h"
#include "catalog_pg_connection.h"
#include "catalog_reader_lock.h"
#include "catalog_segments.h"
#include "catalog_shards.h"
#include "catalog_store.h"
#include "kestro_code_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex> // std::shared_lock

using namespace kestro::catalog;

struct kestro_catalog {
    std::unique_ptr<Store> store;
    bool readonly = false;
    bool save_index_after_changes = false; // KESTRO_CATALOG_OPEN_SAVE_INDEX
    // Every index was taken from the store's saved images and nothing changed since: there
    // is nothing to save at close.
    bool image_current = false;
    uint32_t saved_indexes = 0;            // indexes taken from saved images at open
    std::atomic<uint32_t> lookup_flags{0}; // KESTRO_CATALOG_LOOKUP_* of every lookup

    ReaderLock index_lock;
    std::map<std::string, std::unique_ptr<SourceIndex>> sources; // guarded by index_lock

    std::mutex write_lock;
    // The transaction belongs to the catalog, not to a thread. write_lock is held per call and not
    // from begin to commit, so an add from another thread joins the open transaction.
    bool in_transaction = false;
    // Kept in call order, because an add and a remove of the same reference do not commute.
    std::vector<Change> staged;
    // The transaction's view: (id source, identifier) -> the staged entry, null when removed.
    std::map<std::pair<std::string, std::string>, EntryPtr> overlay;
};

namespace {

// ---- Errors -----------------------------------------------------------------------------

uint32_t report(kestro_catalog_error* error, uint32_t code, const std::string& message) {
    // A null error is allowed; the caller then gets just the returned code.
    if (error) {
        error->code = code;
        size_t n = std::min(message.size(), static_cast<size_t>(KESTRO_CATALOG_MESSAGE_SIZE - 1));
        // When the message is cut, message[n] is the first byte left out. If it is a continuation
        // byte (10xxxxxx), the cut falls inside a character and moves back to that character's
        // lead byte. With room for 5 bytes and "abcdé" (6 bytes, the last two C3 A9), n starts at
        // 5 on A9, steps to 4 on C3 and stops, leaving "abcd". An uncut message has n == size and
        // skips the loop.
        while (n > 0 && n < message.size() && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80)
            --n; // do not cut a UTF-8 sequence
        std::memcpy(error->message, message.data(), n);
        error->message[n] = '\0';
    }
    return code;
}

// Runs f, turning what it throws into a code and a message; exceptions stop here.
template <class F> uint32_t guarded(kestro_catalog_error* error, F&& f) {
    // The extern "C" functions do their throwing work inside this wrapper, since an exception must
    // not travel into a C caller. The bodies write their out parameters as a last step, so a
    // failed call leaves those untouched.
    try {
        f();
        // Success also fills the error structure, with the OK code and an empty message, so
        // nothing from an earlier call lingers in it.
        return report(error, KESTRO_CATALOG_OK, "");
    } catch (const Failure& x) {
        return report(error, x.code, x.message);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to come before the general
        // one to keep its own code.
        return report(error, KESTRO_CATALOG_E_NO_MEMORY, "out of memory");
    } catch (const std::exception& x) {
        return report(error, KESTRO_CATALOG_E_INTERNAL, std::string("unexpected failure: ") + x.what());
    } catch (...) {
        return report(error, KESTRO_CATALOG_E_INTERNAL, "unexpected failure");
    }
}

// A copy of text for the caller, freed with kestro_catalog_text_free.
char* text_copy(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// For mistakes in the caller's arguments only; limits and wrong states call fail directly with
// their own codes.
void require(bool condition, const char* message) {
    if (!condition) fail(KESTRO_CATALOG_E_ARGUMENT, message);
}

// The limit counts bytes, not characters, and a text of exactly KESTRO_CATALOG_MAX_TEXT bytes
// passes. corrupt picks the code: the same excess is a damaged catalog when the text was stored
// and a limit error when a caller passed it.
void check_text(const std::string& text, const char* what, bool corrupt) {
    const uint32_t code = corrupt ? KESTRO_CATALOG_E_CORRUPT : KESTRO_CATALOG_E_LIMIT;
    if (text.size() > KESTRO_CATALOG_MAX_TEXT)
        fail(code,
             std::string(what) + " is longer than " + std::to_string(KESTRO_CATALOG_MAX_TEXT) + " bytes");
}

// ---- Result sets ------------------------------------------------------------------------

struct Results : kestro_catalog_results {
    std::vector<kestro_catalog_match> items;
    std::vector<EntryPtr> entries; // keeps every text the items point into
    std::vector<std::vector<kestro_catalog_metadata>> metadata;
    std::deque<std::string> texts; // candidate identifiers that no reference has
    std::string why;               // the low-information reason
};

kestro_catalog_match make_match(Results& r, const Match& m, uint32_t outcome) {
    kestro_catalog_match out{};
    out.outcome = outcome;
    out.identifier = m.entry->identifier.c_str();
    out.id_source = m.entry->id_source.c_str();
    out.score = m.score;
    out.confidence = m.confidence;
    out.offset = m.offset;
    out.overlap = m.overlap;
    out.bit_errors = m.bit_errors;
    out.speed = m.speed;
    std::vector<kestro_catalog_metadata> meta = metadata_view(*m.entry);
    out.metadata = meta.empty() ? nullptr : meta.data();
    out.metadata_count = static_cast<uint32_t>(meta.size());
    r.metadata.push_back(std::move(meta)); // the buffer moves with its pointer intact
    r.entries.push_back(m.entry);
    return out;
}

// The rule's verdict on the excerpt as a whole goes with the results.
void set_verdict(Results& r, const Verdict& v) {
    r.outcome = v.outcome;
    r.why = v.reason;
}

void publish(std::unique_ptr<Results> r, kestro_catalog_results** out) {
    r->count = static_cast<uint32_t>(r->items.size());
    r->matches = r->items.empty() ? nullptr : r->items.data();
    r->reason = r->why.c_str();
    *out = r.release();
}

// The C structure with the vector behind its frames pointer; it must be freed as this type, or the
// vector would not be destroyed.
struct Fingerprint : kestro_catalog_fingerprint {
    std::vector<uint32_t> values;
};

void publish(std::vector<uint32_t> values, kestro_catalog_fingerprint** out) {
    auto f = std::make_unique<Fingerprint>();
    f->values = std::move(values);
    f->frame_count = static_cast<uint32_t>(f->values.size());
    // Taken only after the vector has reached its final place in f.
    f->frames = f->values.data();
    *out = f.release();
}

// Same pattern as Results: items backs the sources array, and names is a deque so that the
// id_source pointers survive later additions.
struct Stats : kestro_catalog_stats {
    std::vector<kestro_catalog_source_stats> items;
    std::deque<std::string> names;
};

// ---- Options ----------------------------------------------------------------------------

struct LookupOptions {
    uint32_t max_results = KESTRO_CATALOG_DEFAULT_MAX_RESULTS;
    double min_score = KESTRO_CATALOG_DEFAULT_MIN_SCORE;
    AbortCheck abort;
    uint32_t flags = 0;
};

LookupOptions read_options(const kestro_catalog_options* o) {
    LookupOptions r;
    if (!o) return r;
    require(o->max_results <= KESTRO_CATALOG_MAX_RESULTS, "max_results is above KESTRO_CATALOG_MAX_RESULTS");
    require(o->min_score >= 0 && o->min_score <= 1, "min_score is outside [0, 1]");
    if (o->max_results) r.max_results = o->max_results;
    require((o->flags & ~KESTRO_CATALOG_LOOKUP_FLAGS) == 0, "unknown lookup flags");
    if (o->min_score > 0) r.min_score = o->min_score;
    r.abort = AbortCheck{o->abort, o->abort_data};
    r.flags = o->flags;
    return r;
}

// ---- Exhaustive lookup ------------------------------------------------------------------

// Every reference of the index aligned at every offset: the best straight alignment of each,
// verified for drift around it as the index verifies a candidate. Matches at or above
// min_score, best first, at most max; best_below as SourceIndex::lookup gives it.
std::vector<Match> lookup_exhaustive(const SourceIndex& index, const uint32_t* excerpt, uint32_t n,
                                     const LookupOptions& o, Match* best_below) {
    constexpr int32_t slack = 2;
    std::vector<Match> matches;
    *best_below = Match{};
    index.for_each([&](const EntryPtr& entry) {
        o.abort.poll();
        if (!entry->intact()) return;
        Match m = align_exhaustive(excerpt, n, *entry, o.abort);
        if (m.overlap == 0) return;
        m.entry = entry;
        verify_drift(excerpt, n, *entry, m.offset, m.offset, slack, m);
        if (m.score >= o.min_score)
            matches.push_back(std::move(m));
        else if (m.score > best_below->score)
            *best_below = std::move(m);
    });
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.entry->identifier < b.entry->identifier;
    });
    if (matches.size() > o.max_results) matches.resize(o.max_results);
    return matches;
}

std::vector<Match> lookup_with(const SourceIndex& index, const uint32_t* excerpt, uint32_t n,
                               const LookupOptions& o, Match* best_below) {
    if (o.flags & KESTRO_CATALOG_LOOKUP_EXHAUSTIVE)
        return lookup_exhaustive(index, excerpt, n, o, best_below);
    SourceIndex::Effort effort;
    effort.thorough = o.flags & KESTRO_CATALOG_LOOKUP_THOROUGH;
    return index.lookup(excerpt, n, o.max_results, o.min_score, effort, o.abort, best_below);
}

// What a lookup of the excerpt among the references of index (null when the id source has
// none) answers: the verdict on the excerpt, the matches that stand against chance, best
// first, and the closest miss. kestro_catalog_lookup hands it out; each window of a segment
// lookup is decided by it.
struct Answer {
    Verdict verdict;
    std::vector<Match> found;
    Match best_below;
};

// A default lookup that finds no standing match searches again in thorough mode (below). Both
// searches look among the same alignments, but each is a chance to meet chance: the second
// is judged as if the alignments of both had been searched, twice as many. On real music
// (3,684 unknown excerpts, at the catalog's size and at ten times it) this matched 6 and 8
// of them, the same rule 7 and 8; sound files, looked up at seven speeds each, 7 and 17
// against 10 and 20. It cost up to 3.2 points of recall at 3% speed change; counting the
// near keys' probes (23 times) kept 6 and 6 but lost 2 to 5 points more.
constexpr double escalation_alignment_factor = 2.0;

// Whether a lookup without a standing match searches again in thorough mode: a default one,
// unless its caller asked for the one pass (FAST).
bool escalates(const LookupOptions& o) {
    return !(o.flags & (KESTRO_CATALOG_LOOKUP_THOROUGH | KESTRO_CATALOG_LOOKUP_EXHAUSTIVE |
                        KESTRO_CATALOG_LOOKUP_FAST));
}

// The matches of one search that stand under chance, and the closest miss, into a.
void search(const SourceIndex& index, const uint32_t* excerpt, uint32_t n, const LookupOptions& o,
            const ChanceModel& chance, Answer& a) {
    a.found = lookup_with(index, excerpt, n, o, &a.best_below);
    // A match the rule turns down is a closer miss than any candidate below the score.
    for (const Match& m : a.found)
        if (m.score > a.best_below.score &&
            !stands(m.score, confidence(chance, evidence(excerpt, n, m)), o.min_score))
            a.best_below = m;
    a.best_below.confidence = confidence(chance, evidence(excerpt, n, a.best_below));
    keep_standing(chance, excerpt, n, o.min_score, a.found);
}

Answer answer_lookup(const SourceIndex* index, const uint32_t* excerpt, uint32_t n, const LookupOptions& o) {
    Answer a;
    a.verdict = judge_lookup(index, excerpt, n);
    if (!index || a.verdict.outcome != KESTRO_CATALOG_RESULTS_ANSWERED) return a;
    search(*index, excerpt, n, o, a.verdict.chance, a);
    if (!a.found.empty() || !escalates(o)) return a;
    // Nothing stood: the thorough search, its bar raised for the second chance to meet chance.
    // Its budget is fixed, so a miss costs a bounded multiple of a hit (on real music about 19
    // times, on generated references 47 to 100 times).
    LookupOptions harder = o;
    harder.flags |= KESTRO_CATALOG_LOOKUP_THOROUGH;
    Answer b;
    b.verdict = a.verdict;
    b.verdict.chance.alignments *= escalation_alignment_factor;
    search(*index, excerpt, n, harder, b.verdict.chance, b);
    if (b.found.empty() && a.best_below.score > b.best_below.score) b.best_below = a.best_below;
    return b;
}

// The answer of a lookup in the id source, under the index's shared lock.
Answer answer_in(kestro_catalog* c, const char* id_source, const uint32_t* excerpt, uint32_t n,
                 const LookupOptions& o) {
    std::shared_lock lock(c->index_lock);
    auto s = c->sources.find(id_source);
    return answer_lookup(s != c->sources.end() ? s->second.get() : nullptr, excerpt, n, o);
}

// ---- Changes ----------------------------------------------------------------------------

bool exists(kestro_catalog* c, const std::string& source, const std::string& identifier) {
    // Needs write_lock, which guards overlay. The overlay is asked first because it is newer than
    // the indexes: if A is stored and the open transaction has removed it, the overlay holds null
    // for A and the answer is false, although the index still has A. Only keys the transaction has
    // not touched reach the index.
    auto o = c->overlay.find({source, identifier});
    if (o != c->overlay.end()) return o->second != nullptr;
    std::shared_lock lock(c->index_lock);
    auto s = c->sources.find(source);
    return s != c->sources.end() && s->second->find(identifier) != nullptr;
}

// A new index of the id source, whose lookups the store's servers answer when it has them.
std::unique_ptr<SourceIndex> new_index(Store& store, const std::string& source) {
    auto index = std::make_unique<SourceIndex>();
    if (RemoteLookup* remote = store.remote_lookup()) index->answer_on(remote, source);
    return index;
}

// Writes the changes to the store, then to the indexes. Called with write_lock held. Adds
// to one id source are gathered (up to a remove there) so that a large import builds its
// index once.
void commit_changes(kestro_catalog* c, const std::vector<Change>& changes) {
    c->store->apply(changes);
    c->image_current = false;
    std::unique_lock lock(c->index_lock);
    std::map<std::string, std::vector<EntryPtr>> pending;
    auto flush = [&](const std::string& source) {
        auto p = pending.find(source);
        if (p == pending.end()) return;
        auto& index = c->sources[source];
        if (!index) index = new_index(*c->store, source);
        index->add_batch(std::move(p->second));
        pending.erase(p);
    };
    for (const Change& ch : changes) {
        if (ch.remove) {
            flush(ch.id_source);
            auto s = c->sources.find(ch.id_source);
            if (s != c->sources.end()) {
                s->second->remove(ch.identifier);
                if (s->second->references() == 0) c->sources.erase(s);
            }
        } else {
            pending[ch.entry->id_source].push_back(ch.entry);
        }
    }
    while (!pending.empty()) {
        const std::string source = pending.begin()->first;
        flush(source);
    }
}

// The single way in for adds and removes, called with write_lock held. Inside a transaction the
// change is only recorded in memory; outside one it is committed at once as a batch of one.
void stage(kestro_catalog* c, Change change) {
    if (c->in_transaction) {
        // A remove carries its names in the change itself, while an add leaves those fields empty
        // and has them in the entry.
        std::pair<std::string, std::string> key =
            change.remove ? std::pair{change.id_source, change.identifier}
                          : std::pair{change.entry->id_source, change.entry->identifier};
        c->staged.push_back(change);
        try {
            // staged and overlay must agree. If the map insertion throws, the change just appended
            // is taken back, so the failed call leaves no trace in the transaction. A repeated key
            // overwrites the older view, while staged keeps both changes.
            c->overlay[key] = change.remove ? nullptr : change.entry;
        } catch (...) {
            c->staged.pop_back();
            throw;
        }
        return;
    }
    commit_changes(c, {std::move(change)});
}

// ---- Integrity --------------------------------------------------------------------------

// The damaged references verify met: counted, and the first few named in its message.
class DamageList {
  public:
    void add(const Entry& e) {
        if (count_++ < named_)
            names_ += (count_ > 1 ? ", '" : "'") + e.identifier + "' of '" + e.id_source + "'";
    }
    void fail_if_any() const {
        if (count_ == 0) return;
        fail(KESTRO_CATALOG_E_CORRUPT,
             std::to_string(count_) + (count_ == 1 ? " reference is" : " references are") +
                 " damaged (content and stored checksum differ): " + names_ +
                 (count_ > named_ ? " and " + std::to_string(count_ - named_) + " more" : ""));
    }

  private:
    static constexpr uint64_t named_ = 4; // what fits the message beside the count
    uint64_t count_ = 0;
    std::string names_;
};

// Resets all three parts of the transaction state together, so begin has only to set the flag.
// Called with write_lock held.
void end_transaction(kestro_catalog* c) {
    c->in_transaction = false;
    c->staged.clear();
    c->overlay.clear();
}

} // namespace

namespace kestro::catalog {

// The rules a reference must meet, failing on the first one broken. Empty names, empty metadata
// keys and missing frames count as argument errors, excess sizes as limit errors; with corrupt
// set, all of them become E_CORRUPT. An empty metadata value is allowed, and so are repeated keys,
// which are not looked for.
void check_entry(const Entry& e, bool corrupt) {
    const uint32_t argument = corrupt ? KESTRO_CATALOG_E_CORRUPT : KESTRO_CATALOG_E_ARGUMENT;
    if (e.identifier.empty()) fail(argument, "a reference has an empty identifier");
    if (e.id_source.empty()) fail(argument, "reference '" + e.identifier + "' has an empty id source");
    check_text(e.identifier, "the identifier", corrupt);
    check_text(e.id_source, "the id source", corrupt);
    if (e.frames.empty()) fail(argument, "reference '" + e.identifier + "' has no frames");
    if (e.frames.size() > KESTRO_CATALOG_MAX_FRAMES)
        fail(corrupt ? KESTRO_CATALOG_E_CORRUPT : KESTRO_CATALOG_E_LIMIT,
             "reference '" + e.identifier + "' has more than " + std::to_string(KESTRO_CATALOG_MAX_FRAMES) +
                 " frames");
    if (e.metadata.size() > KESTRO_CATALOG_MAX_METADATA)
        fail(corrupt ? KESTRO_CATALOG_E_CORRUPT : KESTRO_CATALOG_E_LIMIT,
             "reference '" + e.identifier + "' has more than " + std::to_string(KESTRO_CATALOG_MAX_METADATA) +
                 " metadata entries");
    for (const auto& [k, v] : e.metadata) {
        if (k.empty())
            fail(argument, "reference '" + e.identifier + "' has a metadata entry with an empty key");
        check_text(k, "a metadata key", corrupt);
        check_text(v, "a metadata value", corrupt);
    }
}

} // namespace kestro::catalog

extern "C" {

namespace {

constexpr kestro::code_entry code_table[] = {KESTRO_CATALOG_CODE_LIST(KESTRO_CODE_ENTRY)};

} // namespace

const char* kestro_catalog_code_text(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->text : "unknown code";
}

const char* kestro_catalog_code_name(uint32_t code) {
    const kestro::code_entry* entry = kestro::find_code(code_table, code);
    return entry ? entry->name : nullptr;
}

// ---- Catalog ----------------------------------------------------------------------------

// Takes the index of the id source from the store's saved image when there is one that holds
// exactly these entries: true then. An image that cannot be read (damage the engine reports)
// is not used, like one that does not match; an abort or a lack of memory ends the open.
static bool index_from_image(Store& store, const std::string& source, const std::vector<EntryPtr>& entries,
                             SourceIndex& index, const std::function<void()>& poll) {
    try {
        std::unique_ptr<ImageReader> reader = store.image(source);
        return reader && index.load_image(entries, std::move(reader), store.generation(), poll);
    } catch (const Failure& f) {
        if (f.code == KESTRO_CATALOG_E_ABORTED || f.code == KESTRO_CATALOG_E_NO_MEMORY) throw;
        return false;
    }
}

// Saves the indexes in the store when they are not saved as they are, so that the next open
// takes them instead of building them. Best effort: a catalog that cannot save them (read
// only, written by another process meanwhile, out of room) leaves them to be built again.
static void save_indexes(kestro_catalog* c) {
    // A saved index found damaged (or replaced by another writer's) while it was read is
    // saved again.
    const bool remade = std::any_of(c->sources.begin(), c->sources.end(),
                                    [](const auto& s) { return s.second->remade_chunks() != 0; });
    if ((c->image_current && !remade) || !c->store->can_save_images()) return;
    // Making the index that changes left to the next lookup costs a build or a fold and the
    // write of the whole index: an import pays that only when it asked to.
    if (!c->save_index_after_changes)
        for (const auto& [source, index] : c->sources)
            if (!index->as_built()) return;
    try {
        const uint64_t generation = c->store->generation();
        std::vector<IndexImage> images;
        std::vector<SavedImage> saved;
        images.reserve(c->sources.size()); // the parts point into the images: they must not move
        for (auto& [source, index] : c->sources) {
            images.push_back(index->image(generation));
            saved.push_back({source, images.back().parts()});
        }
        c->store->save_images(saved);
    } catch (...) {
        // Nothing was saved: the next open builds the indexes.
    }
}

// Makes the store, loads it and makes one index per id source: taken from the store's saved
// image where that holds exactly the loaded references, built otherwise. The caller's abort
// callback is polled by the store while it opens and loads, and here between the indexes
// and the parts of an image read.
static uint32_t open_with(const std::function<std::unique_ptr<Store>()>& make, const OpenRequest& request,
                          kestro_catalog** out, kestro_catalog_error* error) {
    return guarded(error, [&] {
        auto c = std::make_unique<kestro_catalog>();
        c->store = make();
        c->readonly = request.flags & KESTRO_CATALOG_OPEN_READONLY;
        c->save_index_after_changes = request.flags & KESTRO_CATALOG_OPEN_SAVE_INDEX;
        std::map<std::string, std::vector<EntryPtr>> by_source;
        c->store->load([&](EntryPtr e) { by_source[e->id_source].push_back(std::move(e)); });
        const auto poll = [&] {
            if (request.abort && request.abort(request.abort_data))
                fail(KESTRO_CATALOG_E_ABORTED, "opening the catalog was aborted");
        };
        c->image_current = true;
        for (auto& [source, entries] : by_source) {
            poll();
            auto index = new_index(*c->store, source);
            if (index_from_image(*c->store, source, entries, *index, poll)) {
                ++c->saved_indexes;
            } else {
                c->image_current = false;
                index->build(std::move(entries));
            }
            c->sources.emplace(source, std::move(index));
        }
        *out = c.release();
    });
}

uint32_t kestro_catalog_open_with(const char* path, const kestro_catalog_open_options* options,
                                  kestro_catalog** out_catalog, kestro_catalog_error* error) {
    const OpenRequest request =
        options ? OpenRequest{options->flags, options->abort, options->abort_data} : OpenRequest{};
    if (!path || !*path || !out_catalog)
        return report(error, KESTRO_CATALOG_E_ARGUMENT, "path and out_catalog must be given");
    if ((request.flags & KESTRO_CATALOG_OPEN_CREATE) && (request.flags & KESTRO_CATALOG_OPEN_READONLY))
        return report(error, KESTRO_CATALOG_E_ARGUMENT, "CREATE and READONLY exclude each other");
    if ((request.flags & KESTRO_CATALOG_OPEN_SAVE_INDEX) && (request.flags & KESTRO_CATALOG_OPEN_READONLY))
        return report(error, KESTRO_CATALOG_E_ARGUMENT, "SAVE_INDEX and READONLY exclude each other");
    if (request.flags &
        ~(KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_READONLY | KESTRO_CATALOG_OPEN_SAVE_INDEX))
        return report(error, KESTRO_CATALOG_E_ARGUMENT, "unknown open flags");
    if (kestro::catalog::pg::is_address(path))
        return open_with([&] { return open_pg_store(path, request); }, request, out_catalog, error);
    if (kestro::catalog::shards::is_description(path)) {
        if (!kestro::catalog::shards::named_as_description(path))
            return report(error, KESTRO_CATALOG_E_CORRUPT,
                          std::string(path) +
                              " is a catalog description, not a catalog file: its name must end in " +
                              kestro::catalog::shards::file_extension);
        return open_with([&] { return open_sharded_store(path, request); }, request, out_catalog, error);
    }
    return open_with([&] { return open_sqlite_store(path, request); }, request, out_catalog, error);
}

uint32_t kestro_catalog_open(const char* path, uint32_t flags, kestro_catalog** out_catalog,
                             kestro_catalog_error* error) {
    const kestro_catalog_open_options options{flags, nullptr, nullptr};
    return kestro_catalog_open_with(path, &options, out_catalog, error);
}

uint32_t kestro_catalog_open_memory(kestro_catalog** out_catalog, kestro_catalog_error* error) {
    if (!out_catalog) return report(error, KESTRO_CATALOG_E_ARGUMENT, "out_catalog must be given");
    return open_with(make_memory_store, OpenRequest{}, out_catalog, error);
}

// Compacts the postings on the catalog's servers when this session's batches left enough
// of them in runs. Best effort, as saving the indexes is: what is left waits for the next.
static void compact_if_due(kestro_catalog* c) {
    try {
        c->store->compact_if_due();
    } catch (...) {
        // Lookups read the runs meanwhile; the next writer's close or a compaction merges them.
    }
}

void kestro_catalog_close(kestro_catalog* catalog) {
    if (catalog) {
        save_indexes(catalog);
        compact_if_due(catalog);
    }
    delete catalog;
}

// ---- References -------------------------------------------------------------------------

uint32_t kestro_catalog_add(kestro_catalog* catalog, const kestro_catalog_reference* reference,
                            uint8_t* replaced, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && reference, "catalog and reference must be given");
        require(reference->identifier && reference->id_source, "identifier and id_source must be given");
        // A null array is fine as long as its count is zero. For frames that still fails later, in
        // check_entry, with a message that names the reference.
        require(reference->frames || reference->frame_count == 0, "frames is null");
        require(reference->metadata || reference->metadata_count == 0, "metadata is null");
        // The counts are checked before anything is copied, so an absurd count causes neither a
        // huge allocation nor a long read of the caller's memory.
        if (reference->frame_count > KESTRO_CATALOG_MAX_FRAMES)
            fail(KESTRO_CATALOG_E_LIMIT, "reference '" + std::string(reference->identifier) +
                                             "' has more than " + std::to_string(KESTRO_CATALOG_MAX_FRAMES) +
                                             " frames");
        if (reference->metadata_count > KESTRO_CATALOG_MAX_METADATA)
            fail(KESTRO_CATALOG_E_LIMIT,
                 "reference '" + std::string(reference->identifier) + "' has more than " +
                     std::to_string(KESTRO_CATALOG_MAX_METADATA) + " metadata entries");
        // Everything is copied into an entry of our own, so the caller may free its buffers on
        // return. Copying and checking come before write_lock to keep the locked part short.
        auto e = std::make_shared<Entry>();
        e->identifier = reference->identifier;
        e->id_source = reference->id_source;
        e->frames.assign(reference->frames, reference->frames + reference->frame_count);
        for (uint32_t i = 0; i < reference->metadata_count; ++i) {
            const kestro_catalog_metadata& m = reference->metadata[i];
            require(m.key && m.value, "a metadata key or value is null");
            e->metadata.emplace_back(m.key, m.value);
        }
        check_entry(*e, false);
        std::lock_guard lock(catalog->write_lock);
        if (catalog->readonly) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        // Must be asked before stage, after which the answer would be true in any case, and before
        // e is moved away. It sees the open transaction: adding a new A twice in one transaction
        // reports 0, then 1.
        const bool was = exists(catalog, e->id_source, e->identifier);
        stage(catalog, Change{false, std::move(e), {}, {}});
        if (replaced) *replaced = was ? 1 : 0;
    });
}

uint32_t kestro_catalog_remove(kestro_catalog* catalog, const char* id_source, const char* identifier,
                               kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && id_source && identifier && *id_source && *identifier,
                "catalog, id_source and identifier must be given");
        std::lock_guard lock(catalog->write_lock);
        if (catalog->readonly) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        // Also true of the transaction's own view: a second remove of the same reference in one
        // transaction gets E_NOT_FOUND, and a reference added earlier in it can be removed.
        if (!exists(catalog, id_source, identifier))
            fail(KESTRO_CATALOG_E_NOT_FOUND,
                 "no reference '" + std::string(identifier) + "' in id source '" + id_source + "'");
        stage(catalog, Change{true, nullptr, id_source, identifier});
    });
}

uint32_t kestro_catalog_begin(kestro_catalog* catalog, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        std::lock_guard lock(catalog->write_lock);
        if (catalog->readonly) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        if (catalog->in_transaction) fail(KESTRO_CATALOG_E_STATE, "a transaction is already open");
        // The store is not told; the transaction exists only in memory until commit.
        catalog->in_transaction = true;
    });
}

uint32_t kestro_catalog_commit(kestro_catalog* catalog, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        std::lock_guard lock(catalog->write_lock);
        if (!catalog->in_transaction) fail(KESTRO_CATALOG_E_STATE, "no transaction is open");
        // The changes are taken out and the transaction is ended before anything is written. If
        // the write then fails, the transaction is closed all the same and its staged changes are
        // gone, so the caller has to begin again and repeat them.
        std::vector<Change> changes = std::move(catalog->staged);
        end_transaction(catalog);
        // Committing an empty transaction succeeds without touching the store.
        if (!changes.empty()) commit_changes(catalog, changes);
    });
}

uint32_t kestro_catalog_rollback(kestro_catalog* catalog, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        std::lock_guard lock(catalog->write_lock);
        if (!catalog->in_transaction) fail(KESTRO_CATALOG_E_STATE, "no transaction is open");
        // Nothing has reached the store or the indexes yet, so forgetting the staged changes is
        // the whole rollback.
        end_transaction(catalog);
    });
}

// ---- Fingerprint texts ------------------------------------------------------------------

uint32_t kestro_catalog_fingerprint_parse_lookup(const char* text,
                                                 kestro_catalog_fingerprint** out_fingerprint,
                                                 kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(text && out_fingerprint, "text and out_fingerprint must be given");
        publish(parse_lookup_text(text), out_fingerprint);
    });
}

uint32_t kestro_catalog_fingerprint_parse_compare(const char* document,
                                                  kestro_catalog_fingerprint** out_fingerprint,
                                                  kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(document && out_fingerprint, "document and out_fingerprint must be given");
        publish(parse_compare_document(document), out_fingerprint);
    });
}

void kestro_catalog_fingerprint_free(kestro_catalog_fingerprint* fingerprint) {
    // The cast back to the full type lets delete destroy the vector too. It is valid only for
    // objects made by publish, not for a structure the caller filled in itself; null is ignored.
    delete static_cast<Fingerprint*>(fingerprint);
}

static uint32_t format_with(std::string (*format)(const uint32_t*, uint32_t), const uint32_t* frames,
                            uint32_t frame_count, char** out_text, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(frames && out_text && frame_count > 0, "frames, a frame count and out_text must be given");
        if (frame_count > KESTRO_CATALOG_MAX_FRAMES)
            fail(KESTRO_CATALOG_E_LIMIT,
                 "more than " + std::to_string(KESTRO_CATALOG_MAX_FRAMES) + " frames");
        *out_text = text_copy(format(frames, frame_count));
    });
}

uint32_t kestro_catalog_fingerprint_format_lookup(const uint32_t* frames, uint32_t frame_count,
                                                  char** out_text, kestro_catalog_error* error) {
    return format_with(format_lookup_text, frames, frame_count, out_text, error);
}

uint32_t kestro_catalog_fingerprint_format_compare(const uint32_t* frames, uint32_t frame_count,
                                                   char** out_text, kestro_catalog_error* error) {
    return format_with(format_compare_document, frames, frame_count, out_text, error);
}

void kestro_catalog_text_free(char* text) {
    delete[] text;
}

// ---- Catalog names ----------------------------------------------------------------------

uint32_t kestro_catalog_name_describe(const char* name, uint8_t* out_server, char** out_shown,
                                      kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(name, "name must be given");
        const bool address = kestro::catalog::pg::is_address(name);
        if (out_shown)
            *out_shown = text_copy(address ? kestro::catalog::pg::redacted(name) : std::string(name));
        if (out_server)
            *out_server = address || (kestro::catalog::shards::named_as_description(name) &&
                                      kestro::catalog::shards::is_description(name))
                              ? 1
                              : 0;
    });
}

// ---- Lookup and compare -----------------------------------------------------------------

uint32_t kestro_catalog_lookup(kestro_catalog* catalog, const char* id_source,
                               const kestro_catalog_fingerprint* excerpt,
                               const kestro_catalog_options* options, kestro_catalog_results** out_results,
                               kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && id_source && *id_source && excerpt && out_results,
                "catalog, id_source, excerpt and out_results must be given");
        require(excerpt->frames || excerpt->frame_count == 0, "the excerpt's frames are null");
        LookupOptions o = read_options(options);
        o.flags |= catalog->lookup_flags.load(std::memory_order_relaxed);
        auto r = std::make_unique<Results>();
        const Answer a = answer_in(catalog, id_source, excerpt->frames, excerpt->frame_count, o);
        set_verdict(*r, a.verdict);
        r->items.reserve(std::max<size_t>(a.found.size(), 1));
        for (const Match& m : a.found)
            r->items.push_back(make_match(*r, m, KESTRO_CATALOG_MATCHED));
        if (a.found.empty() && a.best_below.overlap != 0 && (o.flags & KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE))
            r->items.push_back(make_match(*r, a.best_below, KESTRO_CATALOG_NO_MATCH));
        publish(std::move(r), out_results);
    });
}

uint32_t kestro_catalog_compare(kestro_catalog* catalog, const char* id_source,
                                const kestro_catalog_fingerprint* fingerprint, const char* const* identifiers,
                                uint32_t identifier_count, const kestro_catalog_options* options,
                                kestro_catalog_results** out_results, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && id_source && *id_source && fingerprint && identifiers && identifier_count &&
                    out_results,
                "catalog, id_source, fingerprint, identifiers and out_results must be given");
        require(fingerprint->frames || fingerprint->frame_count == 0, "the fingerprint's frames are null");
        for (uint32_t i = 0; i < identifier_count; ++i)
            require(identifiers[i] && *identifiers[i], "a candidate identifier is null or empty");
        const LookupOptions o = read_options(options);
        // Take the candidates' entries under the lock; align them outside it.
        std::vector<EntryPtr> candidates(identifier_count);
        auto r = std::make_unique<Results>();
        Verdict verdict;
        {
            std::shared_lock lock(catalog->index_lock);
            auto s = catalog->sources.find(id_source);
            const SourceIndex* index = s != catalog->sources.end() ? s->second.get() : nullptr;
            if (index)
                for (uint32_t i = 0; i < identifier_count; ++i) {
                    candidates[i] = index->find(identifiers[i]);
                    if (candidates[i] && !candidates[i]->intact()) candidates[i] = nullptr; // as if absent
                }
            // Few alignments are searched: the bar is that of the candidates' alignments only.
            const uint32_t n = fingerprint->frame_count;
            verdict = judge(index, fingerprint->frames, n, compare_alignments(candidates, n));
        }
        set_verdict(*r, verdict);
        r->items.reserve(identifier_count);
        for (uint32_t i = 0; i < identifier_count; ++i) {
            o.abort.poll();
            if (!candidates[i]) {
                kestro_catalog_match m{};
                m.outcome = KESTRO_CATALOG_UNKNOWN;
                m.speed = 1.0;
                m.identifier = r->texts.emplace_back(identifiers[i]).c_str();
                m.id_source = r->texts.emplace_back(id_source).c_str();
                r->items.push_back(m);
                continue;
            }
            Match m =
                align_exhaustive(fingerprint->frames, fingerprint->frame_count, *candidates[i], o.abort);
            m.entry = candidates[i];
            m.confidence =
                verdict.outcome == KESTRO_CATALOG_RESULTS_ANSWERED
                    ? confidence(verdict.chance, evidence(fingerprint->frames, fingerprint->frame_count, m))
                    : 0;
            const bool matched = m.overlap > 0 && stands(m.score, m.confidence, o.min_score);
            r->items.push_back(make_match(*r, m, matched ? KESTRO_CATALOG_MATCHED : KESTRO_CATALOG_NO_MATCH));
        }
        publish(std::move(r), out_results);
    });
}

uint32_t kestro_catalog_set_lookup_flags(kestro_catalog* catalog, uint32_t flags,
                                         kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        require((flags & ~KESTRO_CATALOG_LOOKUP_FLAGS) == 0, "unknown lookup flags");
        catalog->lookup_flags.store(flags, std::memory_order_relaxed);
    });
}

uint32_t kestro_catalog_assess(kestro_catalog* catalog, const char* id_source,
                               const kestro_catalog_fingerprint* excerpt, kestro_catalog_assessment* out,
                               kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && id_source && *id_source && excerpt && out,
                "catalog, id_source, excerpt and out must be given");
        require(excerpt->frames || excerpt->frame_count == 0, "the excerpt's frames are null");
        Verdict verdict;
        {
            std::shared_lock lock(catalog->index_lock);
            auto s = catalog->sources.find(id_source);
            const SourceIndex* index = s != catalog->sources.end() ? s->second.get() : nullptr;
            verdict = judge_lookup(index, excerpt->frames, excerpt->frame_count);
        }
        kestro_catalog_assessment a{};
        a.outcome = verdict.outcome;
        const size_t size = std::min(verdict.reason.size(), sizeof a.reason - 1);
        std::memcpy(a.reason, verdict.reason.data(), size);
        a.chance_centre = verdict.chance.centre;
        a.chance_spread = verdict.chance.spread;
        a.alignments = verdict.chance.alignments;
        a.least_score = verdict.chance.spread > 0 ? least_score(verdict.chance) : 2;
        *out = a;
    });
}

void kestro_catalog_results_free(kestro_catalog_results* results) {
    delete static_cast<Results*>(results);
}

// ---- Segments ---------------------------------------------------------------------------

uint32_t kestro_catalog_lookup_segments(kestro_catalog* catalog, const char* id_source,
                                        const kestro_catalog_fingerprint* recording,
                                        const kestro_catalog_segment_options* options,
                                        kestro_catalog_segments** out_segments, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && id_source && *id_source && recording && out_segments,
                "catalog, id_source, recording and out_segments must be given");
        require(recording->frames || recording->frame_count == 0, "the recording's frames are null");
        LookupOptions o = read_options(options ? &options->lookup : nullptr);
        o.flags |= catalog->lookup_flags.load(std::memory_order_relaxed);
        SegmentPlan plan;
        if (options && options->window) {
            require(options->window >= KESTRO_CATALOG_MIN_OVERLAP &&
                        options->window <= KESTRO_CATALOG_MAX_FRAMES,
                    "the window is outside [KESTRO_CATALOG_MIN_OVERLAP, KESTRO_CATALOG_MAX_FRAMES]");
            plan.window = options->window;
        }
        plan.hop = std::min(plan.hop, plan.window);
        if (options && options->hop) {
            require(options->hop <= plan.window, "the hop is longer than the window");
            plan.hop = options->hop;
        }
        plan.min_score = o.min_score;
        plan.abort = o.abort;
        // Each window takes the index's lock on its own, so that writers wait for one window
        // at most.
        const WindowLookup lookup = [&](const uint32_t* frames, uint32_t n) {
            return answer_in(catalog, id_source, frames, n, o).found;
        };
        std::vector<Segment> segments =
            find_segments(recording->frames, recording->frame_count, plan, lookup);
        publish_segments(std::move(segments), recording->frame_count, plan, out_segments);
    });
}

// ---- Enumeration ------------------------------------------------------------------------

// The store is read under write_lock, which guards it, so that a writer of this catalog waits
// for the enumeration; lookups use the index and go on.
uint32_t kestro_catalog_enumerate(kestro_catalog* catalog, kestro_catalog_visit_fn visit, void* data,
                                  kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && visit, "catalog and visit must be given");
        std::lock_guard lock(catalog->write_lock);
        if (catalog->in_transaction)
            fail(KESTRO_CATALOG_E_STATE, "enumerating is not allowed inside a transaction");
        catalog->store->load([&](EntryPtr e) {
            // A damaged reference is never handed on: a copy or an export would spread it.
            if (!e->intact())
                fail(KESTRO_CATALOG_E_CORRUPT, "reference '" + e->identifier + "' of id source '" +
                                                   e->id_source +
                                                   "' is damaged (content and stored checksum differ)");
            const std::vector<kestro_catalog_metadata> meta = metadata_view(*e);
            const kestro_catalog_reference r{e->identifier.c_str(),
                                             e->id_source.c_str(),
                                             e->frames.data(),
                                             static_cast<uint32_t>(e->frames.size()),
                                             meta.empty() ? nullptr : meta.data(),
                                             static_cast<uint32_t>(meta.size())};
            if (visit(data, &r) != 0) fail(KESTRO_CATALOG_E_ABORTED, "the enumeration was stopped");
        });
    });
}

// ---- Statistics and integrity -----------------------------------------------------------

uint32_t kestro_catalog_stats_get(kestro_catalog* catalog, kestro_catalog_stats** out_stats,
                                  kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog && out_stats, "catalog and out_stats must be given");
        auto st = std::make_unique<Stats>();
        {
            std::shared_lock lock(catalog->index_lock);
            for (const auto& [source, index] : catalog->sources) {
                kestro_catalog_source_stats s{};
                s.id_source = st->names.emplace_back(source).c_str();
                s.references = index->references();
                s.frames = index->frames();
                st->references += s.references;
                st->frames += s.frames;
                st->items.push_back(s);
            }
        }
        st->file_size = catalog->store->file_size();
        st->schema_version = catalog->store->schema_version();
        st->saved_indexes = catalog->saved_indexes;
        st->checksums = catalog->store->keeps_checksums() ? 1 : 0;
        st->source_count = static_cast<uint32_t>(st->items.size());
        st->sources = st->items.empty() ? nullptr : st->items.data();
        *out_stats = st.release();
    });
}

void kestro_catalog_stats_free(kestro_catalog_stats* stats) {
    delete static_cast<Stats*>(stats);
}

uint32_t kestro_catalog_compact(kestro_catalog* catalog, kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        std::lock_guard lock(catalog->write_lock);
        if (catalog->in_transaction)
            fail(KESTRO_CATALOG_E_STATE, "compact is not allowed inside a transaction");
        catalog->store->compact();
    });
}

uint32_t kestro_catalog_verify(kestro_catalog* catalog, kestro_catalog_error* error) {
    return kestro_catalog_verify_each(catalog, nullptr, nullptr, error);
}

uint32_t kestro_catalog_verify_each(kestro_catalog* catalog, kestro_catalog_damage_fn on_damaged, void* data,
                                    kestro_catalog_error* error) {
    return guarded(error, [&] {
        require(catalog, "catalog must be given");
        std::lock_guard lock(catalog->write_lock);
        if (catalog->in_transaction)
            fail(KESTRO_CATALOG_E_STATE, "verify is not allowed inside a transaction");
        uint64_t stored = 0;
        DamageList damaged;
        std::shared_lock index(catalog->index_lock);
        catalog->store->verify([&](EntryPtr e) {
            ++stored;
            if (!e->intact()) {
                damaged.add(*e);
                if (on_damaged) on_damaged(data, e->id_source.c_str(), e->identifier.c_str());
                return;
            }
            auto s = catalog->sources.find(e->id_source);
            EntryPtr held = s == catalog->sources.end() ? nullptr : s->second->find(e->identifier);
            if (!held)
                fail(KESTRO_CATALOG_E_CORRUPT, "stored reference '" + e->identifier + "' of id source '" +
                                                   e->id_source + "' is missing from the index");
            if (held->frames != e->frames || held->metadata != e->metadata)
                fail(KESTRO_CATALOG_E_CORRUPT, "stored reference '" + e->identifier + "' of id source '" +
                                                   e->id_source + "' differs from the index");
        });
        damaged.fail_if_any();
        uint64_t held = 0;
        for (const auto& [source, idx] : catalog->sources)
            held += idx->references();
        if (held != stored)
            fail(KESTRO_CATALOG_E_CORRUPT, "the index holds " + std::to_string(held) +
                                               " references, the file " + std::to_string(stored));
    });
}

} // extern "C"
