// placeholder until the catalog library lands
#include "tonvale.h"
namespace tonvale {
int catalog_create(const catalog_options&) { return exit_input; }
int catalog_import(const catalog_options&) { return exit_input; }
int catalog_add(const catalog_options&) { return exit_input; }
int catalog_remove(const catalog_options&) { return exit_input; }
int catalog_stats(const catalog_options&) { return exit_input; }
int catalog_verify(const catalog_options&) { return exit_input; }
}
