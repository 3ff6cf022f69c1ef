// The data-object XML reader and kpath queries over hostile input. The input is up to four
// paths, each ended by a line feed, then a line feed of its own, then the document; an
// input without that blank line is all document, queried with fixed paths. The document is
// read from a text and from a stream over the same bytes (the two trees must agree), each
// path is queried at two ordinals on the tree and on its deep copy (the answers must agree),
// and after everything is released the manager's heap must be back where it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/korb_memory.h"
#include "fuzz_support.h"
#include "hdo/korb_hdo.h"
#include "kestro_manager.h"
#include "text/korb_stream.h"
#include "text/korb_string.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

// Longest path taken from the input: evaluation cost grows with nested predicates.
constexpr size_t max_path = 200;

std::string map_text(korb_stringmap* map) {
    std::string out;
    if (!map) return out;
    for (uint32_t i = 0;; ++i) {
        const char* key = nullptr;
        void* data = nullptr;
        uint32_t size = 0;
        if (korb_hashtable_index_get(map->table, i, &key, &data, &size) != 0) break;
        out += std::string(key) + "=" + (data ? static_cast<const char*>(data) : "") + ";";
    }
    return out;
}

std::string dump(korb_hdo_node* node) {
    std::string out = "{" + map_text(node->attributes);
    for (uint32_t i = 0;; ++i) {
        korb_hdo_value* value = nullptr;
        if (korb_hdo_value_at(node, i, &value) != 0) break;
        out += std::string(value->name) + "[" + map_text(value->attributes) +
               "]=" + (value->data ? static_cast<const char*>(value->data) : "") + ";";
    }
    for (uint32_t i = 0;; ++i) {
        const char* name = nullptr;
        korb_hdo_node* child = nullptr;
        if (korb_hdo_node_child_at(node, i, &name, &child) != 0) break;
        out += std::string(name) + dump(child);
    }
    return out + "}";
}

struct answer {
    uint32_t code;
    std::string text;
    bool has_text;
};

answer query(korb_hdo_node* node, const std::string& path, korb_hdo_node* variables, uint32_t ordinal) {
    const char* text = nullptr;
    uint32_t code = korb_hdo_api_value_get(node, path.c_str(), variables, ordinal, &text);
    check(code == 0 || text == nullptr);
    return {code, text ? text : "", text != nullptr};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialized = korb_hdo_initialize() == 0 && korb_stream_initialize() == 0;
    check(initialized);
    uint64_t before = live_blocks();

    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths;
    std::string document = input;
    size_t blank = input.find("\n\n");
    if (blank != std::string::npos && blank < 4 * (max_path + 1)) {
        size_t start = 0;
        while (start < blank && paths.size() < 4) {
            size_t end = input.find('\n', start);
            if (end > blank) end = blank;
            paths.push_back(input.substr(start, std::min(end - start, max_path)));
            start = end + 1;
        }
        document = input.substr(blank + 2);
    }
    if (paths.empty()) paths = {"ALGORITHM/$NAME", "ALGORITHM/$VERSION", "*/@*", "[$='*']/$"};
    std::string text(document.c_str()); // the reader takes a zero-terminated text

    korb_hdo_node* root = nullptr;
    char* root_name = nullptr;
    uint32_t code = korb_hdo_api_create_from_xml(text.c_str(), &root, &root_name);
    check((code == 0) == (root != nullptr));
    check((code == 0) == (root_name != nullptr));

    // The same bytes through a stream give the same tree (text input ends at a zero byte).
    if (text.size() == document.size() && !document.empty()) {
        korb_stream stream{};
        check(korb_stream_open_buffer(&stream, reinterpret_cast<uint8_t*>(document.data()),
                                      static_cast<uint32_t>(document.size())) == 0);
        korb_hdo_node* streamed = nullptr;
        uint32_t stream_code = korb_hdo_xml_read(&stream, nullptr, nullptr, nullptr, &streamed, nullptr);
        check(stream_code == code);
        if (streamed) {
            check(dump(streamed) == dump(root));
            check(korb_hdo_node_release(streamed) == 0);
        }
        korb_stream_close(&stream);
    }

    if (root) {
        check(root_name[0] != 0);
        korb_hdo_node* copy = nullptr;
        uint32_t copy_code = korb_hdo_node_copy(root, &copy, 1);
        check(copy_code == 0);
        check(dump(copy) == dump(root));
        // The first child, when there is one, serves as the variables node.
        korb_hdo_node* variables = nullptr;
        korb_hdo_node_child_at(root, 0, nullptr, &variables);
        for (const std::string& path : paths) {
            for (uint32_t ordinal : {0u, 1u}) {
                answer on_tree = query(root, path, variables, ordinal);
                answer on_copy = query(copy, path, variables, ordinal);
                check(on_tree.code == on_copy.code);
                check(on_tree.has_text == on_copy.has_text && on_tree.text == on_copy.text);
                check(on_tree.code != 0 || !on_tree.has_text || on_tree.text.size() <= document.size());
            }
        }
        check(korb_hdo_node_release(copy) == 0);
        check(korb_hdo_api_release(root) == 0);
        korb_string_free(root_name);
    }
    check(live_blocks() == before);
    return 0;
}
