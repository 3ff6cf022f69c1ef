/*
 * kestro_tonvale_match_req_response.cpp - the lookup run of a query and the retrieval
 * of one ident's response.
 *
 * Both exports run the call frame; the lookup run and the response objects are not part
 * of this build yet, and their work reports the package's generic failure 0x90A20000.
 */
#include "kestro_tonvale_match.h"

using namespace tvam;

namespace {
constexpr uint32_t work_not_built = tvam::code(0x0000);
} // namespace

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_find_matches(kestro_tonvalematch_query_handle handle) {
    call_frame frame("kestro_tonvalematch_query_find_matches", "kestro_tonvalematch_query_find_matches( %p )",
                     static_cast<void*>(handle));
    if (!frame.module_initialized()) return not_initialized;
    return run_locked(frame, as_query(handle), [] { return work_not_built; });
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_get_response(kestro_tonvalematch_query_handle handle, const char* ident,
                                       void** out_response) {
    call_frame frame("kestro_tonvalematch_query_get_response", "kestro_tonvalematch_query_get_response( %p, %s, %p )",
                     static_cast<void*>(handle), ident, static_cast<void*>(out_response));
    if (!frame.module_initialized()) return not_initialized;
    return run_locked(frame, as_query(handle), [] { return work_not_built; });
}
