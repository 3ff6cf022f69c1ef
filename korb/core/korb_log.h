/*
 * korb_log.h - writing log records through the manager's masks and writer.
 *
 * A record is written only when the mask of its package has the record's level bit and
 * the manager has a writer. The failure record is the one rule every function follows
 * when it returns a failure: source line, source name, level 1, the code, no format.
 */
#ifndef KORB_LOG_H
#define KORB_LOG_H

#include "core/korb_error.h"
#include "kestro_manager_contract.h"

#ifdef __cplusplus

/* True when a record of this level for this package would be written. */
inline bool korb_log_enabled(uint32_t package, uint32_t level) {
    return (korb_log_package_masks[package & 0xFFu] & level) != 0 && korb_log_writer != nullptr;
}

/* Writes one record under a package's mask; the arguments follow printf conventions. */
template <class... Args>
inline void korb_log_write(uint32_t package, uint32_t level, uint32_t line, const char* source, uint32_t code,
                           const char* format, Args... args) {
    if (!korb_log_enabled(package, level)) return;
    korb_log_fn writer = korb_log_writer;
    if (writer) writer(line, source, level, code, format, args...);
}

/* The failure record: written for codes with the failure bit when their package's mask
 * has the error bit. Statuses and success are never logged. Returns the code so that
 * callers can write `return korb_log_failure(__LINE__, SOURCE, code);`. */
inline uint32_t korb_log_failure(uint32_t line, const char* source, uint32_t code) {
    if (korb_code_is_failure(code))
        korb_log_write(korb_code_package(code), KORB_LOG_LEVEL_ERROR, line, source, code, nullptr);
    return code;
}

/* The failure record of the current source line. Every unit that records failures names
 * its log source once, as `constexpr const char* log_source = "<unit file name>";`. */
#define KORB_FAIL(code) korb_log_failure(__LINE__, log_source, (code))

#endif

#endif /* KORB_LOG_H */
