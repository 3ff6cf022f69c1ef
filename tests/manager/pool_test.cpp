/*
 * pool_test.cpp - the catalog service's one failure policy: what each kind of caught
 * exception becomes for the application.
 */
#include "kestro_manager_pool.h"
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

TEST(PoolFailures, EachExceptionBecomesOneCodeAndText) {
    const struct {
        const char* name;
        std::function<void()> raise;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "out of memory"},
        {"no thread",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "out of memory: no thread could be started"},
        {"other system error",
         [] { throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread setup"); },
         KESTRO_MANAGER_E_LOOKUP_INTERNAL, nullptr},
        {"logic error", [] { throw std::out_of_range("index 7 beyond 3"); }, KESTRO_MANAGER_E_LOOKUP_INTERNAL,
         "index 7 beyond 3"},
        {"not an exception", [] { throw 42; }, KESTRO_MANAGER_E_LOOKUP_INTERNAL, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            FAIL() << "nothing thrown";
        } catch (...) {
            const kestro_manager::caught_failure f = kestro_manager::failure_of_current_exception();
            EXPECT_EQ(f.code, c.code);
            ASSERT_NE(f.text, nullptr);
            if (c.text)
                EXPECT_STREQ(f.text, c.text);
            else
                EXPECT_NE(std::string(f.text).find("thread setup"), std::string::npos) << f.text;
        }
    }
}

} // namespace
