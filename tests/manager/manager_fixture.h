// What the tests of the reference manager's units share: the manager's handle record, its
// heap counts and interface records got and released through the handle.
#ifndef KESTRO_TESTS_MANAGER_FIXTURE_H
#define KESTRO_TESTS_MANAGER_FIXTURE_H

#include "kestro_test.h"

#include <gtest/gtest.h>

namespace manager_test {

inline const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

inline kestro_manager_heap_stats heap_stats() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats;
}

template <class T> T* get_interface(const char* name) {
    void* record = nullptr;
    EXPECT_EQ(manager()->interface_get(name, 0, 0, &record), 0u) << name;
    return static_cast<T*>(record);
}

template <class T> void release_interface(T* record) {
    EXPECT_EQ(record->release(record), 0u);
}

} // namespace manager_test

#endif // KESTRO_TESTS_MANAGER_FIXTURE_H
