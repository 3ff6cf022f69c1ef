/*
 * korb_datatypes.cpp - lifecycle of the containers' module.
 */
#include "containers/korb_datatypes.h"

#include "core/korb_atomic.h"
#include "core/korb_module.h"
#include "core/korb_random_common.h"
#include "core/korb_runtime.h"
#include "core/korb_thread.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_datatypes";
// Fixed line of the record, part of the log contract (log readers match on it).
constexpr uint32_t init_log_line = 71;

// Brought up in this order, taken down in the reverse order.
const korb_dependency datatypes_deps[] = {{korb_runtime_up, korb_runtime_down},
                                          {korb_thread_initialize, korb_thread_shutdown},
                                          {korb_string_initialize, korb_string_shutdown},
                                          {korb_random_common_initialize, korb_random_common_shutdown}};

} // namespace

KORB_MODULE(datatypes, KORB_MODULE_DEPENDENCIES_REVERSED(datatypes_deps), .log_source = log_source,
            .init_log_line = init_log_line)
