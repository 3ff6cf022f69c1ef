// Data objects against pugixml's DOM: reading a compare-fingerprint header and its two
// algorithm texts (what the match module does per compare fingerprint), reading a larger
// document of text elements into a tree, and a path query with a predicate over that tree
// (pugixml's XPath, compiled per call as our paths are). Our side reads names without
// regard to ASCII case and counts references per tree; the peer does neither. The header
// read also reports the allocations one document costs (counter "allocs", from the
// reference manager's accounting). hdo_same_name_siblings reads N sibling elements of one
// name into a tree and visits each by ordinal, against the same with N distinct names:
// both grow linearly and cost about the same.
//
// Every iteration frees a whole document's blocks: bench_heap.h keeps the C library from
// returning them to the system in some iterations and not in others.
#include <benchmark/benchmark.h>

#include <string>

#include "hdo/korb_hdo.h"
#include "kestro_manager.h"

#include "bench_heap.h"

#if KESTRO_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

const std::string header = "<?xml version=\"1.0\"?>\n<TQVBZ>\n  <ALGORITHM>\n    <NAME>spectral</NAME>\n"
                           "    <VERSION>4.2</VERSION>\n  </ALGORITHM>\n  <DATA>" +
                           std::string(512, 'A') + "</DATA>\n</TQVBZ>\n";

std::string make_items(int count) {
    std::string xml = "<ITEMS>";
    for (int i = 0; i < count; ++i)
        xml += "<ITEM id=\"" + std::to_string(i) + "\"><K>k" + std::to_string(i) + "</K><V>value &amp; " +
               std::to_string(i) + "</V></ITEM>\n";
    return xml + "</ITEMS>";
}

const std::string items = make_items(2000);

// N sibling elements under one document element, all named S or named S0, S1, ..., each
// holding one text element: N child nodes with one value each.
std::string make_siblings(int count, bool same_name) {
    std::string xml = "<R>";
    for (int i = 0; i < count; ++i) {
        std::string name = same_name ? "S" : "S" + std::to_string(i);
        xml += "<" + name + "><V>" + std::to_string(i) + "</V></" + name + ">";
    }
    return xml + "</R>";
}

uint64_t allocations_so_far() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats.total_allocations;
}

struct hdo_module {
    hdo_module() { korb_hdo_initialize(); }
    ~hdo_module() { korb_hdo_shutdown(); }
};

void bench_header_ours(benchmark::State& state) {
    hdo_module up;
    uint64_t before = allocations_so_far();
    for (auto _ : state) {
        korb_hdo_node* root = nullptr;
        if (korb_hdo_api_create_from_xml(header.c_str(), &root, nullptr) != 0)
            state.SkipWithError("read failed");
        const char* name = nullptr;
        const char* version = nullptr;
        korb_hdo_api_value_get(root, "ALGORITHM/$NAME", nullptr, 0, &name);
        korb_hdo_api_value_get(root, "ALGORITHM/$VERSION", nullptr, 0, &version);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(version);
        korb_hdo_api_release(root);
    }
    state.counters["allocs"] =
        static_cast<double>(allocations_so_far() - before) / static_cast<double>(state.iterations());
}

void bench_read_ours(benchmark::State& state) {
    hdo_module up;
    uint64_t before = allocations_so_far();
    for (auto _ : state) {
        korb_hdo_node* root = nullptr;
        if (korb_hdo_api_create_from_xml(items.c_str(), &root, nullptr) != 0)
            state.SkipWithError("read failed");
        korb_hdo_api_release(root);
    }
    state.counters["allocs"] =
        static_cast<double>(allocations_so_far() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(items.size()));
}

void bench_query_ours(benchmark::State& state) {
    hdo_module up;
    korb_hdo_node* root = nullptr;
    if (korb_hdo_api_create_from_xml(items.c_str(), &root, nullptr) != 0) state.SkipWithError("read failed");
    for (auto _ : state) {
        const char* text = nullptr;
        if (korb_hdo_api_value_get(root, "ITEM[K='k1500']/$V", nullptr, 0, &text) != 0)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(text);
    }
    korb_hdo_api_release(root);
}

// Reads the siblings into a tree, visits every child and its value by ordinal, and
// gives the tree back.
void read_siblings(benchmark::State& state, bool same_name) {
    hdo_module up;
    const std::string xml = make_siblings(static_cast<int>(state.range(0)), same_name);
    for (auto _ : state) {
        korb_hdo_node* root = nullptr;
        if (korb_hdo_api_create_from_xml(xml.c_str(), &root, nullptr) != 0)
            state.SkipWithError("read failed");
        uint32_t count = 0;
        korb_hdo_node_child_count(root, nullptr, &count);
        for (uint32_t i = 0; i < count; ++i) {
            korb_hdo_node* child = nullptr;
            korb_hdo_value* value = nullptr;
            if (korb_hdo_node_child_at(root, i, nullptr, &child) != 0 ||
                korb_hdo_value_at(child, 0, &value) != 0)
                state.SkipWithError("visit failed");
            benchmark::DoNotOptimize(value);
        }
        korb_hdo_api_release(root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void bench_same_name_siblings(benchmark::State& state) {
    read_siblings(state, true);
}

void bench_distinct_siblings(benchmark::State& state) {
    read_siblings(state, false);
}

#if KESTRO_HAVE_PUGIXML
void bench_header_pugixml(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(header.data(), header.size())) state.SkipWithError("pugixml failed");
        pugi::xml_node algorithm = doc.document_element().child("ALGORITHM");
        const char* name = algorithm.child_value("NAME");
        const char* version = algorithm.child_value("VERSION");
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(version);
    }
}

void bench_read_pugixml(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(items.data(), items.size())) state.SkipWithError("pugixml failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(items.size()));
}

void bench_query_pugixml(benchmark::State& state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(items.data(), items.size())) state.SkipWithError("pugixml failed");
    pugi::xml_node root = doc.document_element();
    for (auto _ : state) {
        pugi::xpath_node found = root.select_node("ITEM[K='k1500']/V");
        const char* text = found.node().child_value();
        benchmark::DoNotOptimize(text);
    }
}
#endif

} // namespace

BENCHMARK(bench_header_ours)->Name("hdo_header/ours");
BENCHMARK(bench_read_ours)->Name("hdo_read_2000_items/ours");
BENCHMARK(bench_query_ours)->Name("hdo_query_predicate/ours");
BENCHMARK(bench_same_name_siblings)
    ->Name("hdo_same_name_siblings/ours")
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bench_distinct_siblings)
    ->Name("hdo_same_name_siblings/distinct")
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);
#if KESTRO_HAVE_PUGIXML
BENCHMARK(bench_header_pugixml)->Name("hdo_header/pugixml");
BENCHMARK(bench_read_pugixml)->Name("hdo_read_2000_items/pugixml");
BENCHMARK(bench_query_pugixml)->Name("hdo_query_predicate/pugixml");
#endif
