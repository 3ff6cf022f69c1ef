/*
 * korb_error.h - the layout of error codes, built in one place.
 *
 * A code is 32 bits: bit 31 marks failure, bit 28 is set in every code the system
 * builds, bits 16..23 name the package that raised it and bits 0..15 are the code
 * number. 0 is success; a non-zero code without bit 31 is a status. The init counters
 * use the plain numbers 7 and 10 outside this layout.
 */
#ifndef KORB_ERROR_H
#define KORB_ERROR_H

#include <stdint.h>

#define KORB_CODE_FAILURE_BIT 0x80000000u
#define KORB_CODE_SYSTEM_BIT 0x10000000u

/* Builds a failure or a status of a package; usable in constant expressions from C too. */
#define KORB_FAILURE(package, number)                                                                        \
    (KORB_CODE_FAILURE_BIT | KORB_CODE_SYSTEM_BIT | (((uint32_t)(package)&0xFFu) << 16) |                    \
     ((uint32_t)(number)&0xFFFFu))
#define KORB_STATUS(package, number)                                                                         \
    (KORB_CODE_SYSTEM_BIT | (((uint32_t)(package)&0xFFu) << 16) | ((uint32_t)(number)&0xFFFFu))

/* The code carried by records that report no code: the package id alone. */
#define KORB_PACKAGE_RECORD_CODE(package) ((((uint32_t)(package)) & 0xFFu) << 16)

/* Package ids. */
#define KORB_PACKAGE_THREAD 0x02u
#define KORB_PACKAGE_STRING 0x05u
#define KORB_PACKAGE_XML 0x0Cu
#define KORB_PACKAGE_DATATYPES 0x0Du
#define KORB_PACKAGE_HDO 0x11u
#define KORB_PACKAGE_ATOMIC 0x1Fu
#define KORB_PACKAGE_STREAM 0x22u
#define KORB_PACKAGE_TIMING 0x35u
#define KORB_PACKAGE_KDO_PROVIDER 0x81u
#define KORB_PACKAGE_TVAM 0xA2u
#define KORB_PACKAGE_LIFECYCLE 0x31u

/* Code numbers shared across packages. */
#define KORB_NUMBER_INVALID_ARGUMENT 0x0001u
#define KORB_NUMBER_OUT_OF_MEMORY 0x0002u
#define KORB_NUMBER_NOT_FOUND 0x0003u
#define KORB_NUMBER_NOT_INITIALIZED 0x0007u
#define KORB_NUMBER_TIMEOUT 0x0084u
#define KORB_NUMBER_INVALID_UTF8 0x03A0u

/* Plain results of the init counters. */
#define KORB_INIT_NOT_INITIALIZED 7u
#define KORB_INIT_FAILED 10u

#ifdef __cplusplus
constexpr bool korb_code_is_failure(uint32_t code) {
    return (code & KORB_CODE_FAILURE_BIT) != 0;
}
constexpr bool korb_code_is_status(uint32_t code) {
    return code != 0 && !korb_code_is_failure(code);
}
constexpr uint32_t korb_code_package(uint32_t code) {
    return (code >> 16) & 0xFFu;
}
constexpr uint32_t korb_code_number(uint32_t code) {
    return code & 0xFFFFu;
}
constexpr bool korb_code_is_not_found(uint32_t code) {
    return code != 0 && korb_code_number(code) == KORB_NUMBER_NOT_FOUND;
}
#endif

#endif /* KORB_ERROR_H */
