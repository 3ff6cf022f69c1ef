// bench_containers.cpp - the hash table and the vector against their standard peers.
//
// Comparisons, each named <comparison>/<impl>/<N> for N = 16, 1000, 100000 and 1000000:
//   hash_insert     build a table of N keys "Ident-<n>" from empty, then destroy it
//   hash_find_hit   one successful lookup, keys spelled in another case, in shuffled order
//   hash_find_miss  one failed lookup of a key that is not in the table
//   hash_enumerate  a walk over all N values (positional get for ours, iteration for peers)
//   vector_append   N pointers appended to a new vector, then destroyed
//   vector_refill   N pointers appended to a vector emptied first, whose array already has
//                   room for them: the append loop alone, without growth or allocation
// The peers are std::unordered_map<std::string, void*> and absl::flat_hash_map (when the
// build found absl) with the same ASCII-case-folding hash and equality, and std::vector.
//
// Allocation: even in its fast mode the reference manager's allocator adds a header and a
// few atomic counter updates to every call, on top of the C heap the peers use directly.
// So that the comparison measures the containers and not the allocator, this program
// supplies the manager's three allocation services itself over malloc; the symbols of the
// executable take precedence over those of the shared manager library.
//
// The C heap's thresholds are fixed for the whole run (bench_heap.h): by default they move
// with the sizes freed so far, and whether a freed array of a million slots went back to
// the system, to be faulted in again by the next run, changed std::vector's times at that
// size more than tenfold from one repetition to the next.
#include "bench_heap.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(KESTRO_HAVE_ABSL)
#include <absl/container/flat_hash_map.h>
#endif

#include "containers/korb_datatypes.h"
#include "containers/korb_hashtable.h"
#include "containers/korb_vector.h"

// ---- Plain allocator for the manager's services ----------------------------------------

extern "C" __attribute__((visibility("default"))) void* korb_memory_alloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
extern "C" __attribute__((visibility("default"))) void* korb_memory_realloc(void* block, uint32_t size) {
    return std::realloc(block, size ? size : 1);
}
extern "C" __attribute__((visibility("default"))) void korb_memory_free(void* block) {
    std::free(block);
}

namespace {

// ---- Keys ----------------------------------------------------------------------------------

constexpr int64_t kSizes[] = {16, 1000, 100000, 1000000};

char fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The peers' hash: the key folded to upper case, then the standard string hash.
struct folding_hash {
    size_t operator()(const std::string& key) const {
        char buffer[64];
        if (key.size() > sizeof buffer) {
            std::string folded(key);
            for (char& c : folded)
                c = fold(c);
            return std::hash<std::string_view>{}(folded);
        }
        for (size_t i = 0; i < key.size(); ++i)
            buffer[i] = fold(key[i]);
        return std::hash<std::string_view>{}(std::string_view(buffer, key.size()));
    }
};

struct folding_equal {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (fold(a[i]) != fold(b[i])) return false;
        return true;
    }
};

using std_map = std::unordered_map<std::string, void*, folding_hash, folding_equal>;
#if defined(KESTRO_HAVE_ABSL)
using absl_map = absl::flat_hash_map<std::string, void*, folding_hash, folding_equal>;
#endif

// Flips the case of the letters of a key by the bits of a number: "Ident-7" -> "iDeNT-7".
std::string mixed_case(std::string key, uint32_t bits) {
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter && ((bits >> (i % 16)) & 1)) key[i] = static_cast<char>(c ^ 32);
    }
    return key;
}

// Keys of one size: the added spellings, shuffled lookups in other spellings, misses.
struct key_set {
    std::vector<std::string> added;
    std::vector<std::string> hits;
    std::vector<std::string> misses;
};

const key_set& keys(int64_t n) {
    static std::map<int64_t, std::unique_ptr<key_set>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<key_set>();
        std::mt19937 rng(static_cast<uint32_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            slot->added.push_back("Ident-" + std::to_string(i));
            slot->hits.push_back(mixed_case(slot->added.back(), rng()));
            slot->misses.push_back(mixed_case("Ident-" + std::to_string(n + i), rng()));
        }
        std::shuffle(slot->hits.begin(), slot->hits.end(), rng);
        std::shuffle(slot->misses.begin(), slot->misses.end(), rng);
    }
    return *slot;
}

void* value_of(int64_t i) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1) * 16);
}

// ---- Tables built once per size --------------------------------------------------------------

korb_hashtable* build_ours(int64_t n) {
    korb_hashtable* table = nullptr;
    korb_hashtable_create(&table, 0, nullptr);
    const auto& k = keys(n);
    for (int64_t i = 0; i < n; ++i)
        korb_hashtable_value_add(table, k.added[i].c_str(), value_of(i), sizeof(void*), 0);
    return table;
}

korb_hashtable* ours(int64_t n) {
    static std::map<int64_t, korb_hashtable*> cache;
    korb_hashtable*& table = cache[n];
    if (!table) table = build_ours(n);
    return table;
}

template <class Map> Map build_peer(int64_t n) {
    Map map;
    const auto& k = keys(n);
    for (int64_t i = 0; i < n; ++i)
        map.emplace(k.added[i], value_of(i));
    return map;
}

template <class Map> Map& peer(int64_t n) {
    static std::map<int64_t, std::unique_ptr<Map>> cache;
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<Map>(build_peer<Map>(n));
    return *slot;
}

// ---- Insert ----------------------------------------------------------------------------------

void insert_ours(benchmark::State& state) {
    const int64_t n = state.range(0);
    const auto& k = keys(n);
    for (auto _ : state) {
        korb_hashtable* table = nullptr;
        korb_hashtable_create(&table, 0, nullptr);
        for (int64_t i = 0; i < n; ++i)
            korb_hashtable_value_add(table, k.added[i].c_str(), value_of(i), sizeof(void*), 0);
        benchmark::DoNotOptimize(table->total);
        korb_hashtable_delete(table);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <class Map> void insert_peer(benchmark::State& state) {
    const int64_t n = state.range(0);
    const auto& k = keys(n);
    for (auto _ : state) {
        Map map;
        for (int64_t i = 0; i < n; ++i)
            map.emplace(k.added[i], value_of(i));
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- Find --------------------------------------------------------------------------------

template <bool Hit> void find_ours(benchmark::State& state) {
    const int64_t n = state.range(0);
    korb_hashtable* table = ours(n);
    const auto& probes = Hit ? keys(n).hits : keys(n).misses;
    size_t i = 0;
    for (auto _ : state) {
        void* data = nullptr;
        uint32_t code = korb_hashtable_value_find(table, probes[i].c_str(), 0, &data, nullptr);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(data);
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Map, bool Hit> void find_peer(benchmark::State& state) {
    const int64_t n = state.range(0);
    Map& map = peer<Map>(n);
    const auto& probes = Hit ? keys(n).hits : keys(n).misses;
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(probes[i]);
        void* data = it == map.end() ? nullptr : it->second;
        benchmark::DoNotOptimize(data);
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- Enumerate -----------------------------------------------------------------------------

void enumerate_ours(benchmark::State& state) {
    const int64_t n = state.range(0);
    korb_hashtable* table = ours(n);
    for (auto _ : state) {
        uintptr_t sum = 0;
        void* data = nullptr;
        for (uint32_t p = 0; korb_hashtable_index_get(table, p, nullptr, &data, nullptr) == 0; ++p)
            sum += reinterpret_cast<uintptr_t>(data);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <class Map> void enumerate_peer(benchmark::State& state) {
    const int64_t n = state.range(0);
    Map& map = peer<Map>(n);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (const auto& [key, value] : map)
            sum += reinterpret_cast<uintptr_t>(value);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- Vector append -------------------------------------------------------------------------

void append_ours(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        korb_vector* vector = nullptr;
        korb_vector_create(&vector, 0, nullptr, nullptr);
        for (int64_t i = 0; i < n; ++i)
            korb_vector_add(vector, value_of(i));
        benchmark::DoNotOptimize(vector->count);
        korb_vector_delete(vector);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void append_std_vector(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        std::vector<void*> vector;
        for (int64_t i = 0; i < n; ++i)
            vector.push_back(value_of(i));
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The count is set back to 0 directly: clear would also zero the array, which the peer's
// clear does not.
void refill_ours(benchmark::State& state) {
    const int64_t n = state.range(0);
    korb_vector* vector = nullptr;
    korb_vector_create(&vector, 0, nullptr, nullptr);
    for (auto _ : state) {
        vector->count = 0;
        for (int64_t i = 0; i < n; ++i)
            korb_vector_add(vector, value_of(i));
        benchmark::DoNotOptimize(vector->count);
    }
    korb_vector_delete(vector);
    state.SetItemsProcessed(state.iterations() * n);
}

void refill_std(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<void*> vector;
    for (auto _ : state) {
        vector.clear();
        for (int64_t i = 0; i < n; ++i)
            vector.push_back(value_of(i));
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- Registration --------------------------------------------------------------------------

void add(const std::string& comparison, const std::string& impl, void (*fn)(benchmark::State&)) {
    for (int64_t n : kSizes)
        benchmark::RegisterBenchmark((comparison + "/" + impl).c_str(), fn)->Arg(n);
}

void register_all() {
    add("hash_insert", "ours", insert_ours);
    add("hash_insert", "std_unordered_map", insert_peer<std_map>);
    add("hash_find_hit", "ours", find_ours<true>);
    add("hash_find_hit", "std_unordered_map", find_peer<std_map, true>);
    add("hash_find_miss", "ours", find_ours<false>);
    add("hash_find_miss", "std_unordered_map", find_peer<std_map, false>);
    add("hash_enumerate", "ours", enumerate_ours);
    add("hash_enumerate", "std_unordered_map", enumerate_peer<std_map>);
#if defined(KESTRO_HAVE_ABSL)
    add("hash_insert", "absl_flat_hash_map", insert_peer<absl_map>);
    add("hash_find_hit", "absl_flat_hash_map", find_peer<absl_map, true>);
    add("hash_find_miss", "absl_flat_hash_map", find_peer<absl_map, false>);
    add("hash_enumerate", "absl_flat_hash_map", enumerate_peer<absl_map>);
#endif
    add("vector_append", "ours", append_ours);
    add("vector_append", "std_vector", append_std_vector);
    add("vector_refill", "ours", refill_ours);
    add("vector_refill", "std_vector", refill_std);
}

} // namespace

int main(int argc, char** argv) {
    if (korb_datatypes_initialize() != 0) return 1;
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
