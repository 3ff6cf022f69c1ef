// tonvale_service.h - the tool's view of the reference manager's lookup service: pointing it
// at a catalog, and reading the match objects it answers with.
#ifndef TONVALE_SERVICE_H
#define TONVALE_SERVICE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct kestro_catalog;
struct kestro_catalog_fingerprint;
struct kestro_catalog_error;

namespace tonvale {

namespace service_keys {
inline constexpr const char* match_children = "kestro_ctx_matchinfo!";
}

// Makes the lookup service answer from the catalog, which the caller keeps open until
// service_close has returned; 0 or the manager's code.
uint32_t service_open(kestro_catalog* catalog);
// Makes the built-in echo service the lookup service again; returns when no lookup uses the
// catalog any more.
void service_close();

// The values of one match object.
struct match_values {
    std::string id, id_source;
    double score = 0;
    bool has_score = false;
    int64_t offset = 0;
    bool has_offset = false;
    std::vector<std::pair<std::string, std::string>> metadata;
};
void read_match(void* match, match_values& out);

// The ident of the request that a report of the service is about (its message names it);
// false when the message names none.
bool request_of_report(const char* message, std::string& ident);

// True when the fingerprint content of an input is not what the catalog reads (a lookup
// text or a compare document, after unwrapping "TQVB" + base64); code and message are the
// catalog's. The service reports such a request with a status while it runs; this names the
// ident it belongs to.
struct query_input;
bool content_error(const query_input& input, uint32_t& code, std::string& message);

// Reads the input's fingerprint as the catalog does (after unwrapping "TQVB" + base64): 0
// with *fingerprint the caller's (kestro_catalog_fingerprint_free), the catalog's code, or
// input_not_base64 for a wrapped text that is not base64.
inline constexpr uint32_t input_not_base64 = 1;
uint32_t parse_input(const query_input& input, kestro_catalog_fingerprint** fingerprint,
                     kestro_catalog_error* error);

} // namespace tonvale

#endif // TONVALE_SERVICE_H
