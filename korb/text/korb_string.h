/*
 * korb_string.h - strings and UTF-8 of the core library.
 *
 * All strings are byte strings ended by a zero byte holding UTF-8 text. This unit gives
 * their length, duplication (whole or by a count of characters), comparison with and
 * without ASCII case folding, in-place trimming, number conversion, ASCII character
 * classes and a small UTF-8 codec. The UTF-8 reader accepts sequences of one to three
 * bytes only (code points up to U+FFFF) and makes no further checks: overlong forms and
 * surrogates decode, four-byte sequences never do; every validity test here inherits
 * that. A null pointer is accepted everywhere and treated as described per function.
 * Strings made here come from the manager's allocator and go back with
 * korb_string_free. Nothing in this header logs. The text formatter and the string
 * buffer of the same unit are declared in korb_string_format.h.
 */
#ifndef KORB_STRING_H
#define KORB_STRING_H

#include <stdbool.h>
#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of package 0x05. */
#define KORB_STRING_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_STRING, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_STRING_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_STRING, KORB_NUMBER_OUT_OF_MEMORY)
#define KORB_STRING_BUFFER_TOO_SMALL KORB_FAILURE(KORB_PACKAGE_STRING, 0x0008u)
#define KORB_STRING_INVALID_UTF8 KORB_FAILURE(KORB_PACKAGE_STRING, KORB_NUMBER_INVALID_UTF8)

/* ---- Lifecycle ------------------------------------------------------------------------ */

/* Counted initialize (holds a runtime reference): 0, or 10 when the runtime could not be
 * brought up. */
uint32_t korb_string_initialize(void);
/* Counted shutdown: 0, or 7 when not initialized. */
uint32_t korb_string_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_string_is_initialized(void);

/* ---- Length and memory ---------------------------------------------------------------- */

/* Bytes before the terminator; 0 for null. */
uint32_t korb_string_length(const char* s);
/* Length + 1; 0 for null. */
uint32_t korb_string_size(const char* s);
/* A new copy of s (length + 1 bytes, one allocation); null for a null s or when memory
 * runs out. Free with korb_string_free. */
char* korb_string_dup(const char* s);
/* A new string holding at most `count` whole UTF-8 characters of s, made by
 * korb_string_utf8_copy into min(4 * count, length + 1) + 1 bytes (one allocation). A
 * count of 0 gives an empty string. When s holds an invalid sequence, the string still
 * comes back with the characters before it. Null for a null s, when memory runs out, or
 * when the capacity would not fit 32 bits. Free with korb_string_free. */
char* korb_string_ndup(const char* s, uint32_t count);
/* A new string made of the first `size` bytes at `bytes`, which need not be terminated and
 * are never read beyond `size`: they are copied into size + 1 bytes (one allocation) and
 * ended with a zero, and the text then ends at the first zero byte, at the first byte that
 * cannot lead a UTF-8 sequence, or before a sequence that the end of the bytes cuts short
 * (the rules of korb_string_utf8_copy, bounded by bytes instead of characters). Null for a
 * null `bytes`, when memory runs out, or for a size of 0xFFFFFFFF. Free with
 * korb_string_free. */
char* korb_string_ndup_bytes(const void* bytes, uint32_t size);
/* Returns p (a string made here, or any block of the manager's allocator) to the
 * allocator; null is accepted. */
void korb_string_free(void* p);
/* Removes, in place, the leading and trailing bytes 0x01..0x20 (bytes from 0x80 up are
 * kept; interior runs are kept). Returns s; null gives null. */
char* korb_string_trim(char* s);
/* A copy of s as korb_string_trim would leave it, made with one pass over s and a copy of the
 * kept bytes only. Null for null or when memory runs out. Free with korb_string_free. */
char* korb_string_dup_trimmed(const char* s);

/* ---- Comparison ----------------------------------------------------------------------- */

/* True when both pointers are the same (both null included); false when exactly one is
 * null; otherwise the strings are compared byte by byte up to and including the
 * terminator. When the low byte of `fold` is non-zero, 'a'..'z' compare as 'A'..'Z' on
 * both sides; no other byte is folded. */
bool korb_string_equal(const char* a, const char* b, uint32_t fold);
/* True for null, for the empty string and for a string whose first character does not
 * decode (korb_string_utf8_decode) or decodes to 0. */
bool korb_string_is_empty(const char* s);
/* The key hash of the containers: 5381, then hash * 33 + byte for each byte up to the
 * terminator (unsigned 32-bit, wrapping); with the low byte of `fold` non-zero, 'a'..'z'
 * are hashed as 'A'..'Z', so that strings equal under korb_string_equal with folding hash
 * alike. Null hashes as the empty string (5381). */
uint32_t korb_string_hash(const char* s, uint32_t fold);

/* ---- ASCII character classes (bytes 0x80 and above, and negative values, are in no
 * class) -------------------------------------------------------------------------------- */

bool korb_string_is_alnum(int32_t c);     /* 'a'..'z', 'A'..'Z', '0'..'9' */
bool korb_string_is_digit(int32_t c);     /* '0'..'9' */
bool korb_string_is_hex_digit(int32_t c); /* '0'..'9', 'a'..'f', 'A'..'F' */
bool korb_string_is_space(int32_t c);     /* 9, 10, 11, 12, 13 and 32 */

/* ---- Numbers -------------------------------------------------------------------------- */

/* Base-10 conversion: leading white space (korb_string_is_space) skipped, an optional
 * '+' or '-' ('-' negates the result modulo 2^32), digits up to the first non-digit;
 * saturates at 0xFFFFFFFF when the digits overflow (whatever the sign); 0 when there is no
 * digit or s is null. */
uint32_t korb_string_to_uint32(const char* s);
/* Writes the decimal digits of value and a terminator into buffer (size bytes) and returns
 * buffer. At least one digit is written when size >= 2; a buffer too small for all digits
 * keeps the lowest-order digits that fit, in order (12345 into 3 bytes gives "45"); size 1
 * gives the empty string. A null buffer or size 0: buffer returned untouched. */
char* korb_string_u32_to_decimal(uint32_t value, char* buffer, uint32_t size);
char* korb_string_u64_to_decimal(uint64_t value, char* buffer, uint32_t size);

/* ---- UTF-8 ---------------------------------------------------------------------------- */

/* Sequence length announced by the lead byte at p, which is expected to have its top bit
 * set: 2 for 110xxxxx, 3 for 1110xxxx. Any other byte (ASCII, a continuation byte, a lead
 * of four or more bytes) and a null p give 0x900503A0 and no output. 0 on success. */
uint32_t korb_string_utf8_sequence_length(const char* p, uint32_t* out_length);
/* Decodes one character at *cursor: a byte below 0x80 is itself (the terminator decodes
 * as 0 and is consumed); a two- or three-byte lead takes that many following 10xxxxxx
 * bytes. On success the cursor moves past the character, the code point is stored (if
 * out_code_point is given) and 0 is returned. An invalid lead, a missing or wrong
 * continuation byte (the terminator included) gives 0x900503A0 with cursor and output
 * untouched. A null cursor or null *cursor gives 0x90050001. */
uint32_t korb_string_utf8_decode(const char** cursor, uint32_t* out_code_point);
/* Decodes one character like korb_string_utf8_decode and returns its code point; the
 * number of bytes consumed is stored if asked. Returns 0 with the cursor unchanged (and
 * no count stored) when the cursor or *cursor is null or decoding fails. Note that the
 * terminator decodes as 0 and is consumed (count 1). */
uint32_t korb_string_utf8_next(const char** cursor, uint32_t* out_byte_count);
/* Bytes taken by the first `count` characters of s, stopping early at the terminator or
 * before the first sequence that does not decode; 0 for null or a count of 0. */
uint32_t korb_string_utf8_prefix_size(const char* s, uint32_t count);
/* True when every character up to the terminator decodes; true for null. */
bool korb_string_is_valid_utf8(const char* s);
/* Copies at most `count` whole characters of source into destination (size bytes) and
 * always terminates it. A character is copied only when all of its bytes fit before the
 * terminator slot; its continuation bytes are copied as they are, but a sequence cut short
 * by the source's terminator is not copied and ends the copy (the source is never read
 * past its terminator). Returns 0, or 0x900503A0 when an invalid lead byte was met (the
 * destination then holds the characters before it, terminated). A null source copies as
 * the empty string. A null destination gives 0x90050001 and size 0 gives 0x90050008, both
 * with nothing written. */
uint32_t korb_string_utf8_copy(char* destination, uint32_t size, const char* source, uint32_t count);
/* Writes the UTF-8 form of code_point without terminator: 1 byte below 0x80, 2 below
 * 0x800, 3 below 0x10000, 4 below 0x200000, 5 below 0x4000000, else 6. 0x90050008 with
 * nothing written when size is not larger than that length; 0x90050001 for a null buffer.
 * The length is stored if asked. 0 on success. */
uint32_t korb_string_utf8_encode(char* buffer, uint32_t size, uint32_t code_point, uint32_t* out_length);

#ifdef __cplusplus
}
#endif

#endif /* KORB_STRING_H */
