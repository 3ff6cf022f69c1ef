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
    double confidence = 0;
    bool has_confidence = false;
    int64_t offset = 0;
    bool has_offset = false;
    std::vector<std::pair<std::string, std::string>> metadata;
};
void read_match(void* match, match_values& out);

// True when the fingerprint content of an input is not what the catalog reads (a lookup text
// or a compare document, after unwrapping "TQVB" + serialized form through the manager's
// serialization service); code and message are the catalog's. The tool checks this itself
// before the run: the service's report of such a request cannot say which ident it was.
struct query_input;
bool content_error(const query_input& input, uint32_t& code, std::string& message);

// True when the catalog's decision rule finds the input's fingerprint too poor in information
// to be matched among the references of id_source (silence, a constant or nearly constant
// sequence, too few frames); reason is the catalog's. The service answers such a request
// without matches, and the module's response has no place for the reason: this gives it.
bool low_information(kestro_catalog* catalog, const std::string& id_source, const query_input& input,
                     std::string& reason);

// The input's fingerprint as the catalog reads it (unwrapped from "TQVB" + serialized form):
// 0 with *fingerprint the caller's (kestro_catalog_fingerprint_free), the code of the parse,
// or KESTRO_CATALOG_E_NOT_IMPLEMENTED for a wrapping the module refuses itself.
uint32_t parse_input(const query_input& input, kestro_catalog_fingerprint** fingerprint,
                     kestro_catalog_error& error);

} // namespace tonvale

#endif // TONVALE_SERVICE_H
