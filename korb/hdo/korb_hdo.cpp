/*
 * korb_hdo.cpp - lifecycle of the hierarchical data-object module. Dependencies are
 * brought up and taken down in the same order.
 */
#include "hdo/korb_hdo.h"

#include "containers/korb_datatypes.h"
#include "core/korb_atomic.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "core/korb_thread.h"
#include "text/korb_string.h"
#include "xml/korb_xml.h"

namespace {

constexpr const char* log_source = "korb_hdo";
// A fixed line like those of the other modules, so the record does not move with edits.
constexpr uint32_t init_log_line = 58;

const korb_dependency hdo_deps[] = {{korb_runtime_up, korb_runtime_down},
                                    {korb_string_initialize, korb_string_shutdown},
                                    {korb_thread_initialize, korb_thread_shutdown},
                                    {korb_datatypes_initialize, korb_datatypes_shutdown},
                                    {korb_xml_initialize, korb_xml_shutdown}};
constinit korb_module hdo_module = {.up = hdo_deps,
                                    .up_count = korb_count_of(hdo_deps),
                                    .down = hdo_deps,
                                    .down_count = korb_count_of(hdo_deps),
                                    .log_source = log_source,
                                    .init_log_line = init_log_line};

} // namespace

KORB_MODULE_ENTRY_POINTS(hdo)
