/*
 * catalog_pg_postings.cpp - the postings kept on the server, and lookups that read them
 * (see the header).
 */
#include "catalog_pg_postings.h"

#include "catalog_index.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>

namespace kestro::catalog::pg {

using layout::check_bits;
using layout::key_bits;

const char* const postings_schema_sql =
    "CREATE TABLE kestro_posting(key integer PRIMARY KEY, postings bytea NOT NULL);"
    "ALTER TABLE kestro_posting ALTER COLUMN postings SET STORAGE EXTERNAL;"
    "CREATE TABLE kestro_posting_run(grp integer NOT NULL, batch bigint NOT NULL,"
    " postings bytea NOT NULL, PRIMARY KEY (grp, batch));"
    "ALTER TABLE kestro_posting_run ALTER COLUMN postings SET STORAGE EXTERNAL;";

namespace {

// The advisory lock that keeps compactions of one database apart.
constexpr const char* compaction_lock = "SELECT pg_advisory_xact_lock(1262703688)";
constexpr const char* compaction_try_lock = "SELECT pg_try_advisory_xact_lock(1262703688)";
// Groups a compaction reads and writes in one step: a sixty-fourth of the postings.
constexpr uint32_t groups_per_step = (2u << key_bits >> group_shift) / 64;
// Posting sizes in the two tables.
constexpr size_t compact_bytes = 8, run_bytes = 12;
// Element types of the binary array format.
constexpr uint32_t int4_oid = 23, bytea_oid = 17;
// Room left on a candidate line before each reference's first frame, beyond the excerpt's
// length: an alignment before the reference's start never falls on the one before it.
constexpr uint32_t line_gap = 256;

// A compacted row holds the keys that differ only in their row_bits lowest bits, each
// posting carrying those bits above its frame and check value: a quarter of the rows, whose
// headers and index entries took a fifth of the postings' room at 100,000 references (24 KB a
// reference with a row per key), for four times the postings read per key (a few hundred
// bytes per row at that size).
constexpr uint32_t row_bits = 2;
constexpr uint32_t frame_check_bits = 32 - row_bits;
constexpr uint32_t frame_check_mask = (1u << frame_check_bits) - 1;
static_assert(KESTRO_CATALOG_MAX_FRAMES <= 1u << (frame_check_bits - check_bits),
              "a frame, its check value and the key's row bits fit 32 bits");
static_assert(row_bits <= group_shift, "a group's keys fill whole rows");

uint32_t row_of(uint32_t key) {
    return key >> row_bits;
}
// The second word of a compacted posting, and the key and the frame and check back from it.
uint32_t packed(uint32_t key, uint32_t frame_check) {
    return (key & ((1u << row_bits) - 1)) << frame_check_bits | frame_check;
}
uint32_t key_in_row(uint32_t row, uint32_t word) {
    return row << row_bits | word >> frame_check_bits;
}

uint32_t key_number(uint32_t combined) {
    return combined >> key_bits;
}
uint32_t combined_key(uint32_t value, uint32_t m) {
    return m << key_bits | layout::key_of(value, m);
}

uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store_u32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// ---- Binary arrays ----------------------------------------------------------------------

// A one-dimensional array of count elements of the type, put(out, i) writing element i's
// length and bytes.
template <class Put> std::string binary_array(uint32_t oid, size_t count, Put&& put) {
    std::string out;
    put_u32(out, count == 0 ? 0 : 1);
    put_u32(out, 0);
    put_u32(out, oid);
    if (count == 0) return out;
    put_u32(out, static_cast<uint32_t>(count));
    put_u32(out, 1);
    for (size_t i = 0; i < count; ++i)
        put(out, i);
    return out;
}
std::string int4_array(const std::vector<uint32_t>& values) {
    return binary_array(int4_oid, values.size(), [&](std::string& out, size_t i) {
        put_u32(out, 4);
        put_u32(out, values[i]);
    });
}
std::string bytea_array(const std::vector<std::string>& values) {
    return binary_array(bytea_oid, values.size(), [&](std::string& out, size_t i) {
        put_u32(out, static_cast<uint32_t>(values[i].size()));
        out += values[i];
    });
}

// Rows of (key or group, postings) into the two arrays of the statements that write them.
struct Rows {
    std::vector<uint32_t> keys;
    std::vector<std::string> postings;
};

} // namespace

// ---- Writing ------------------------------------------------------------------------------

void append_runs(Pipeline& pipeline, const std::vector<std::pair<const Entry*, uint32_t>>& numbered,
                 int64_t batch) {
    struct Item {
        uint32_t group, number, frame, value;
    };
    std::vector<Item> items;
    for (const auto& [e, number] : numbered)
        for (uint32_t f = 0; f < e->frames.size(); ++f)
            for (uint32_t m = 0; m < layout::key_count; ++m)
                items.push_back({combined_key(e->frames[f], m) >> group_shift, number, f, e->frames[f]});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.group < b.group; });
    Rows rows;
    for (const Item& it : items) {
        if (rows.keys.empty() || rows.keys.back() != it.group) {
            rows.keys.push_back(it.group);
            rows.postings.emplace_back();
        }
        std::string& p = rows.postings.back();
        store_u32(p, it.number);
        store_u32(p, it.frame);
        store_u32(p, it.value);
    }
    if (rows.keys.empty()) return;
    const std::string groups = int4_array(rows.keys), postings = bytea_array(rows.postings);
    char batch_bytes[8];
    for (int i = 0; i < 8; ++i)
        batch_bytes[i] = static_cast<char>(static_cast<uint64_t>(batch) >> (56 - 8 * i));
    pipeline.send_prepared("append_runs",
                           {Param::binary(groups.data(), groups.size()), Param::binary(batch_bytes, 8),
                            Param::binary(postings.data(), postings.size())});
}

// ---- Compaction ---------------------------------------------------------------------------

namespace {

// Reads the keys and the bytes of (integer, bytea) rows of a binary result, columns 0 and 1.
template <class F> void for_each_row(const PGresult* r, F&& f) {
    for (int row = 0; row < PQntuples(r); ++row)
        f(read_u32(PQgetvalue(r, row, 0)), PQgetvalue(r, row, 1),
          static_cast<size_t>(PQgetlength(r, row, 1)));
}

std::string be_u32(uint32_t v) {
    std::string s;
    put_u32(s, v);
    return s;
}

// Merges one step of groups [first, last): the compacted rows of their keys and their runs,
// without the postings of numbers not live, written as rows of the next compacted table.
void compact_step(Connection& db, const std::vector<uint32_t>& live, uint32_t first, uint32_t last,
                  Compaction& done, const std::string& what) {
    const std::string g0 = be_u32(first), g1 = be_u32(last);
    const std::string k0 = be_u32(row_of(first << group_shift)), k1 = be_u32(row_of(last << group_shift));
    std::vector<std::pair<uint32_t, uint64_t>> merged; // (key, number << 32 | frame << check_bits | check)
    auto keep = [&](uint32_t key, uint32_t number, uint32_t frame_check) {
        if (std::binary_search(live.begin(), live.end(), number))
            merged.push_back({key, uint64_t{number} << 32 | frame_check});
        else
            ++done.dropped;
    };
    Result old = db.run("SELECT key, postings FROM kestro_posting WHERE key >= $1 AND key < $2",
                        {Param::binary(k0.data(), 4), Param::binary(k1.data(), 4)}, true, what);
    for_each_row(old.get(), [&](uint32_t row, const char* p, size_t n) {
        for (size_t at = 0; at + compact_bytes <= n; at += compact_bytes) {
            const uint32_t word = load_u32(p + at + 4);
            keep(key_in_row(row, word), load_u32(p + at), word & frame_check_mask);
        }
    });
    Result runs = db.run("SELECT grp, postings FROM kestro_posting_run WHERE grp >= $1 AND grp < $2",
                         {Param::binary(g0.data(), 4), Param::binary(g1.data(), 4)}, true, what);
    done.runs += static_cast<uint64_t>(PQntuples(runs.get()));
    for_each_row(runs.get(), [&](uint32_t group, const char* p, size_t n) {
        const uint32_t m = key_number(group << group_shift);
        for (size_t at = 0; at + run_bytes <= n; at += run_bytes) {
            const uint32_t value = load_u32(p + at + 8);
            keep(combined_key(value, m), load_u32(p + at),
                 load_u32(p + at + 4) << check_bits | layout::check_of(value, m));
        }
    });
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Rows rows;
    for (const auto& [key, posting] : merged) {
        if (rows.keys.empty() || rows.keys.back() != row_of(key)) {
            rows.keys.push_back(row_of(key));
            rows.postings.emplace_back();
        }
        store_u32(rows.postings.back(), static_cast<uint32_t>(posting >> 32));
        store_u32(rows.postings.back(), packed(key, static_cast<uint32_t>(posting)));
    }
    done.postings += merged.size();
    if (rows.keys.empty()) return;
    const std::string keys = int4_array(rows.keys), postings = bytea_array(rows.postings);
    db.run("INSERT INTO kestro_posting_next(key, postings) SELECT * FROM unnest($1::integer[], $2::bytea[])",
           {Param::binary(keys.data(), keys.size()), Param::binary(postings.data(), postings.size())}, false,
           what);
}

} // namespace

Compaction compact(Tables& tables, bool wait) {
    Connection& db = tables.db();
    const std::string what = "cannot compact catalog " + tables.name();
    db.reconnect_if_lost();
    db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ", what);
    Compaction done;
    try {
        Result locked = db.run(wait ? compaction_lock : compaction_try_lock, {}, false, what);
        if (!wait && std::strcmp(PQgetvalue(locked.get(), 0, 0), "t") != 0) {
            db.exec("ROLLBACK", what);
            return done;
        }
        std::vector<uint32_t> live;
        Result numbers = db.run("SELECT number FROM kestro_reference", {}, true, what);
        for (int row = 0; row < PQntuples(numbers.get()); ++row)
            live.push_back(read_u32(PQgetvalue(numbers.get(), row, 0)));
        std::sort(live.begin(), live.end());
        db.exec("CREATE TABLE kestro_posting_next(key integer NOT NULL, postings bytea NOT NULL);"
                "ALTER TABLE kestro_posting_next ALTER COLUMN postings SET STORAGE EXTERNAL",
                what);
        constexpr uint32_t groups = 2u << key_bits >> group_shift;
        for (uint32_t g = 0; g < groups; g += groups_per_step)
            compact_step(db, live, g, g + groups_per_step, done, what);
        // Under the compaction's snapshot: runs committed since it began stay for the next one.
        db.exec("DELETE FROM kestro_posting_run;"
                "ALTER TABLE kestro_posting_next ADD PRIMARY KEY (key);"
                "DROP TABLE kestro_posting;"
                "ALTER TABLE kestro_posting_next RENAME TO kestro_posting;"
                "ALTER INDEX kestro_posting_next_pkey RENAME TO kestro_posting_pkey",
                what);
        db.exec("COMMIT", what);
    } catch (...) {
        tables.rollback();
        throw;
    }
    // The runs' room back for the next imports, the empty pages at its end to the system.
    // Best effort: a role that does not own the table leaves it to autovacuum.
    Result(PQexec(db.raw(), "VACUUM kestro_posting_run"));
    return done;
}

bool compaction_due(Tables& tables) {
    // The runs' live rows, not their table's size: a vacuumed table keeps its pages.
    Result r =
        tables.db().run("SELECT (SELECT coalesce(sum(length(postings)), 0) FROM kestro_posting_run)::bigint,"
                        " pg_relation_size('kestro_posting')::bigint",
                        {}, true, "cannot read catalog " + tables.name());
    const auto runs = static_cast<uint64_t>(read_i64(PQgetvalue(r.get(), 0, 0)));
    const auto compacted = static_cast<uint64_t>(read_i64(PQgetvalue(r.get(), 0, 1)));
    return runs > 0 && runs * compact_share >= compacted;
}

std::pair<uint64_t, uint64_t> postings_size(Tables& tables) {
    Result r = tables.db().run("SELECT pg_total_relation_size('kestro_posting')::bigint,"
                               " pg_total_relation_size('kestro_posting_run')::bigint",
                               {}, true, "cannot read catalog " + tables.name());
    return {static_cast<uint64_t>(read_i64(PQgetvalue(r.get(), 0, 0))),
            static_cast<uint64_t>(read_i64(PQgetvalue(r.get(), 0, 1)))};
}

// ---- Lookup -------------------------------------------------------------------------------

void prepare_lookups(Tables& tables) {
    const std::string what = "cannot open catalog " + tables.name();
    tables.db().prepare("postings",
                        "SELECT false, key, postings FROM kestro_posting WHERE key = ANY($1::integer[])"
                        " UNION ALL SELECT true, grp, postings FROM kestro_posting_run"
                        " WHERE grp = ANY($2::integer[])",
                        2, what);
    tables.db().prepare("candidates",
                        "SELECT id_source, identifier, frames, metadata_keys, metadata_values, number"
                        " FROM kestro_reference WHERE number = ANY($1::integer[])",
                        1, what);
}

namespace {

// Sends the prepared statement (prepare_lookups) to every database at once, then gives each one's result to
// take, in the databases' order. A failure of any is thrown (naming it) after every database's answer has
// been read, so that every connection is left usable.
template <class Params, class Take>
void on_every_database(const std::vector<Tables*>& databases, const std::vector<size_t>& which,
                       const char* statement, Params&& params_of, Take&& take) {
    std::exception_ptr first; // the first failure, thrown once every answer is read
    std::vector<size_t> sent;
    for (size_t d : which) {
        Tables& t = *databases[d];
        try {
            t.db().reconnect_if_lost();
            const std::vector<Param> p = params_of(d);
            std::vector<const char*> values;
            std::vector<int> lengths, formats;
            for (const Param& x : p) {
                values.push_back(x.data);
                lengths.push_back(x.length);
                formats.push_back(x.format);
            }
            if (!PQsendQueryPrepared(t.db().raw(), statement, static_cast<int>(p.size()), values.data(),
                                     lengths.data(), formats.data(), 1))
                fail(KESTRO_CATALOG_E_IO,
                     "lookup failed on catalog " + t.name() + ": " + t.db().last_error());
            sent.push_back(d);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    for (size_t d : sent) {
        Tables& t = *databases[d];
        while (PGresult* raw = PQgetResult(t.db().raw())) {
            Result r(raw);
            if (first) continue;
            try {
                t.db().check(raw, "lookup failed on catalog " + t.name());
                take(d, raw);
            } catch (...) {
                first = std::current_exception();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

// The references met in the postings, laid one after another on a line of positions as the
// vote needs them, and read from their databases for verification.
class ServerLine final : public CandidateLine {
  public:
    ServerLine(const std::vector<Tables*>& databases, const std::string& id_source)
        : databases_(databases), id_source_(id_source) {}

    // The slot of reference number on database d, made on first sight.
    uint32_t slot(uint32_t d, uint32_t number, uint32_t frame) {
        auto [it, made] =
            by_number_.try_emplace(uint64_t{d} << 32 | number, static_cast<uint32_t>(slots_.size()));
        if (made) slots_.push_back({d, number, 0, 0, nullptr});
        Slot& s = slots_[it->second];
        s.frames = std::max(s.frames, frame + 1);
        return it->second;
    }
    // Places the slots on the line, each after room for an excerpt of n frames; false when
    // they do not fit 32 bits.
    bool place(uint32_t n) {
        uint64_t at = 0;
        for (Slot& s : slots_) {
            at += uint64_t{n} + line_gap;
            s.start = static_cast<uint32_t>(at);
            at += s.frames;
            if (at >= KESTRO_CATALOG_MAX_TOTAL_FRAMES) return false;
        }
        return true;
    }
    uint32_t start(uint32_t slot) const { return slots_[slot].start; }

    uint32_t slot_of(uint32_t position, uint32_t& start) const override {
        auto it = std::upper_bound(slots_.begin(), slots_.end(), position,
                                   [](uint32_t p, const Slot& s) { return p < s.start; });
        if (it != slots_.begin()) --it;
        start = it->start;
        return static_cast<uint32_t>(it - slots_.begin());
    }
    bool usable(uint32_t) const override { return true; }
    void fetch(const std::vector<uint32_t>& wanted) override {
        std::vector<std::vector<uint32_t>> numbers(databases_.size());
        std::vector<size_t> which;
        for (uint32_t slot : wanted) {
            const Slot& s = slots_[slot];
            if (numbers[s.database].empty()) which.push_back(s.database);
            numbers[s.database].push_back(s.number);
        }
        std::sort(which.begin(), which.end());
        std::vector<std::string> arrays(databases_.size());
        on_every_database(
            databases_, which, "candidates",
            [&](size_t d) {
                arrays[d] = int4_array(numbers[d]);
                return std::vector<Param>{Param::binary(arrays[d].data(), arrays[d].size())};
            },
            [&](size_t d, const PGresult* r) {
                for (int row = 0; row < PQntuples(r); ++row) {
                    EntryPtr e = databases_[d]->decode(r, row);
                    auto it = by_number_.find(uint64_t{d} << 32 | read_u32(PQgetvalue(r, row, 5)));
                    if (it != by_number_.end() && e->id_source == id_source_) slots_[it->second].entry = e;
                }
            });
    }
    EntryPtr entry(uint32_t slot) const override { return slots_[slot].entry; }

  private:
    struct Slot {
        uint32_t database, number, start, frames;
        EntryPtr entry;
    };
    const std::vector<Tables*>& databases_;
    const std::string& id_source_;
    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, uint32_t> by_number_;
};

// A posting that votes: its slot and frame, and the excerpt frame it met.
struct Met {
    uint32_t slot, frame, excerpt_frame;
};

} // namespace

std::vector<Match> lookup_servers(const std::vector<Tables*>& databases, const std::string& id_source,
                                  const uint32_t* excerpt, uint32_t n, bool thorough, uint32_t max,
                                  double min_score, const AbortCheck& abort, Match* best_below) {
    if (best_below) *best_below = Match{};
    if (n < KESTRO_CATALOG_MIN_OVERLAP || databases.empty()) return {};
    std::vector<excerpt_keys::Probe> probes;
    excerpt_keys::probes(excerpt, n, thorough, probes);
    // The probes by key, and the distinct keys and groups asked for.
    std::vector<std::pair<uint32_t, uint32_t>> by_key; // (combined key, probe)
    for (uint32_t j = 0; j < probes.size(); ++j)
        by_key.push_back({probes[j].mask << key_bits | probes[j].key, j});
    std::sort(by_key.begin(), by_key.end());
    std::vector<uint32_t> rows, groups;
    for (const auto& [key, j] : by_key) {
        if (rows.empty() || rows.back() != row_of(key)) rows.push_back(row_of(key));
        if (groups.empty() || groups.back() != key >> group_shift) groups.push_back(key >> group_shift);
    }
    const std::string key_array = int4_array(rows), group_array = int4_array(groups);

    // Each probe's excerpt check value, and the probes of a key among those of [lo, hi).
    std::vector<uint32_t> excerpt_check(probes.size());
    for (size_t j = 0; j < probes.size(); ++j)
        excerpt_check[j] = layout::check_of(excerpt[probes[j].frame], probes[j].mask);
    using ProbeAt = std::vector<std::pair<uint32_t, uint32_t>>::const_iterator;
    auto first_at_or_after = [&](uint32_t key) {
        return std::lower_bound(by_key.cbegin(), by_key.cend(), std::pair<uint32_t, uint32_t>{key, 0});
    };
    ServerLine line(databases, id_source);
    std::vector<Met> met;
    auto vote = [&](ProbeAt lo, ProbeAt hi, uint32_t d, uint32_t key, uint32_t number, uint32_t frame,
                    uint32_t check) {
        for (ProbeAt it = lo; it != hi; ++it)
            if (it->first == key && excerpt_keys::passes(check, excerpt_check[it->second], thorough))
                met.push_back({line.slot(d, number, frame), frame, probes[it->second].frame});
    };
    std::vector<size_t> all(databases.size());
    for (size_t d = 0; d < all.size(); ++d)
        all[d] = d;
    on_every_database(
        databases, all, "postings",
        [&](size_t) {
            return std::vector<Param>{Param::binary(key_array.data(), key_array.size()),
                                      Param::binary(group_array.data(), group_array.size())};
        },
        [&](size_t d, const PGresult* r) {
            const auto db = static_cast<uint32_t>(d);
            for (int row = 0; row < PQntuples(r); ++row) {
                const bool run = *PQgetvalue(r, row, 0) != 0;
                const uint32_t key = read_u32(PQgetvalue(r, row, 1));
                const char* p = PQgetvalue(r, row, 2);
                const auto bytes = static_cast<size_t>(PQgetlength(r, row, 2));
                if (!run) {
                    // The row's keys are few and neighbours: their probes are one short range.
                    const ProbeAt lo = first_at_or_after(key << row_bits),
                                  hi = first_at_or_after((key + 1) << row_bits);
                    for (size_t at = 0; at + compact_bytes <= bytes; at += compact_bytes) {
                        const uint32_t word = load_u32(p + at + 4);
                        vote(lo, hi, db, key_in_row(key, word), load_u32(p + at),
                             (word & frame_check_mask) >> check_bits, word & layout::check_mask);
                    }
                    continue;
                }
                const uint32_t m = key_number(key << group_shift);
                for (size_t at = 0; at + run_bytes <= bytes; at += run_bytes) {
                    const uint32_t value = load_u32(p + at + 8), k = combined_key(value, m);
                    const ProbeAt lo = first_at_or_after(k);
                    if (lo == by_key.cend() || lo->first != k) continue;
                    vote(lo,
                         std::upper_bound(lo, by_key.cend(), std::pair<uint32_t, uint32_t>{k, UINT32_MAX}),
                         db, k, load_u32(p + at), load_u32(p + at + 4), layout::check_of(value, m));
                }
            }
        });
    abort.poll();
    if (!line.place(n))
        fail(KESTRO_CATALOG_E_LIMIT, "the lookup met more reference frames than it can place");
    std::vector<Hit> hits;
    hits.reserve(met.size());
    for (const Met& h : met) {
        const uint32_t position = line.start(h.slot) + h.frame;
        hits.push_back({position - h.excerpt_frame, position});
    }
    return decide_votes(excerpt, n, hits, thorough, line, max, min_score, abort, best_below);
}

} // namespace kestro::catalog::pg
