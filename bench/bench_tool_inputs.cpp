// bench_tool_inputs.cpp - the tool's JSON line reader against a document parse.
//
// The tool reads every input line through nlohmann-json's SAX interface straight into the
// few shapes an input line has (tonvale_lines.h). The peer is what it did before: parsing
// the line into an nlohmann::ordered_json document (members kept in the file's order) and
// reading the members from there. Two lines: a reference of 600 frames with three metadata
// entries, the common case, and one with the 256 metadata entries a reference may have.
// Names: <comparison>/<impl>; bench/run pairs "ours" with the peer.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tonvale.h"
#include "tonvale_lines.h"

namespace tonvale {
// The tool's interrupt flag, which the line reader consults; never set here.
std::atomic<int> interrupted{0};
} // namespace tonvale

namespace {

constexpr uint32_t max_metadata = 256;

std::string reference_line(int metadata_entries) {
    nlohmann::ordered_json line = {{"id", "ref-0001"}, {"id_source", "demo"}};
    std::string fingerprint = "600";
    uint32_t value = 0x9E3779B9u;
    for (int i = 0; i < 600; ++i) {
        value = value * 1664525u + 1013904223u;
        fingerprint += "," + std::to_string(value);
    }
    line["fingerprint"] = fingerprint;
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    for (int i = 0; i < metadata_entries; ++i)
        metadata["key" + std::to_string(i)] = "a value of some length " + std::to_string(i);
    line["metadata"] = metadata;
    return line.dump();
}

const std::string& line_of(int metadata_entries) {
    static const std::string common = reference_line(3), full = reference_line(max_metadata);
    return metadata_entries == 3 ? common : full;
}

void read_ours(benchmark::State& state, int metadata_entries) {
    const std::string& text = line_of(metadata_entries);
    for (auto _ : state) {
        tonvale::json_line line;
        std::string reason;
        bool ok = tonvale::parse_json_line(text, max_metadata, line, reason);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The former reader: a document, then the members a reference needs copied out of it.
void read_document(benchmark::State& state, int metadata_entries) {
    const std::string& text = line_of(metadata_entries);
    for (auto _ : state) {
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
        std::string id = object["id"].get<std::string>();
        std::string fingerprint = object["fingerprint"].get<std::string>();
        std::vector<std::pair<std::string, std::string>> metadata;
        for (auto& [key, value] : object["metadata"].items())
            metadata.emplace_back(key, value.get<std::string>());
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(fingerprint);
        benchmark::DoNotOptimize(metadata);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK_CAPTURE(read_ours, 3, 3)->Name("json_reference_line/ours");
BENCHMARK_CAPTURE(read_document, 3, 3)->Name("json_reference_line/ordered_json");
BENCHMARK_CAPTURE(read_ours, 256, 256)->Name("json_reference_line_256_metadata/ours");
BENCHMARK_CAPTURE(read_document, 256, 256)->Name("json_reference_line_256_metadata/ordered_json");
