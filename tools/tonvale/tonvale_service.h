// tonvale_service.h - the tool's view of the reference manager's lookup service: pointing it
// at a catalog, and reading the match objects it answers with.
#ifndef TONVALE_SERVICE_H
#define TONVALE_SERVICE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tonvale {

namespace service_keys {
inline constexpr const char* match_children = "kestro_ctx_matchinfo!";
}

// Makes the lookup service answer from the catalog at path; 0 or a code with a message.
uint32_t service_open(const std::string& catalog, std::string& message);
// Gives the catalog back (the service answers with its built-in behaviour again).
void service_close();

// The values of one match object.
void read_match(void* match, std::string& id, std::string& id_source, double& score, bool& has_score,
                int64_t& offset, bool& has_offset,
                std::vector<std::pair<std::string, std::string>>& metadata);

// True when the response object of an ident carries an error of the service (its request
// failed); code and message then describe it.
bool response_error(void* response, uint32_t& code, std::string& message);

// True when the fingerprint content of an input is not what the catalog reads (a lookup
// text or a compare document, after unwrapping "TQVB" + base64); code and message are the
// catalog's. The service reports such a request with a status while it runs; this names the
// ident it belongs to.
struct query_input;
bool content_error(const query_input& input, uint32_t& code, std::string& message);

} // namespace tonvale

#endif // TONVALE_SERVICE_H
