/*
 * korb_string_format.h - the text formatter and the string buffer of korb_string.
 *
 * korb_string_format appends printf-style formatted text to a korb_string_buffer, a
 * growable byte buffer that may start in caller-supplied memory; korb_string_snprintf
 * formats into a fixed destination through a string buffer kept on the stack. The format
 * is read as UTF-8 with the reader of korb_string.h. The conversions are close to C's
 * printf family but not the same:
 *   s c w d i o u x X b f F e E g G p n N %   (w: first word of a text, b: binary,
 *   N: one zero byte); flags - + space # ! 0; width digits or *; precision .digits or .*;
 *   lengths l ll h hh z. An unknown conversion is echoed as '%' and itself.
 * Integers: a 32-bit argument unless "ll" (64-bit); "z" reads a signed 32-bit argument
 * without sign extension; h and hh keep the low 16 or 8 bits after the sign was taken;
 * '0' makes the digits fill the width even with '-' or a precision, and the '#' prefix
 * ("0", "0x", "0X") is not counted in the width; %.0d of 0 gives "0"; %p gives the
 * pointer in upper-case hex without prefix. Floating point uses the unit's own generator:
 * at most 16 significant digits (later digits are '0'), halves round up, precision
 * defaults to 6 and is capped at 165; NaN, Inf, +Inf and -Inf are spelled that way; '!'
 * keeps one '0' after a point that %g would leave last. Numeric widths are capped at 340
 * and non-string precisions at 310. %s and %w with a '*' width take at most that many
 * bytes. Arguments must match the conversions; nothing checks them.
 */
#ifndef KORB_STRING_FORMAT_H
#define KORB_STRING_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

#include "text/korb_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A growable text. `text` holds `length` bytes followed by a terminator (once anything
 * was appended or a heap area was created; an empty buffer made without memory has a null
 * text). `capacity` is the number of bytes available at `text`. */
typedef struct korb_string_buffer {
    char* text;
    uint32_t length;
    uint32_t capacity;
    uint8_t record_owned; /* the record came from the heap and is freed on destroy */
    uint8_t text_owned;   /* the text came from the heap, may be reallocated, is freed on destroy */
} korb_string_buffer;

/* Bytes of caller memory taken by the record when a buffer is placed in it (16 on 32-bit
 * targets). */
#define KORB_STRING_BUFFER_RECORD_SIZE ((uint32_t)sizeof(korb_string_buffer))

/* Creates a buffer. With memory given and size above KORB_STRING_BUFFER_RECORD_SIZE plus
 * the bytes needed to align the record, the record is placed (zeroed) at the start of the
 * memory, the text area is the rest and neither flag is set: nothing is allocated until
 * the text outgrows it. Otherwise a zeroed record is allocated and, for size above 0, a
 * zeroed text area of size bytes; both flags are set. Codes: 0x90050001 for a null out
 * pointer; 0x90050002 when memory runs out (nothing is left allocated, *out_buffer is not
 * written). */
uint32_t korb_string_buffer_create(korb_string_buffer** out_buffer, void* memory, uint32_t size);
/* Frees the text if the buffer owns it and the record if it was allocated. Null is
 * accepted. Always 0. */
uint32_t korb_string_buffer_destroy(korb_string_buffer* buffer);
/* Makes room for `needed` bytes: nothing when needed <= capacity; otherwise the capacity
 * becomes twice needed (at most 0xFFFFFFFF): an owned text is reallocated, caller memory is
 * replaced by a new heap area holding the same text, and the buffer then owns its text.
 * Codes: 0x90050001 for a null buffer; 0x90050002 when memory runs out, buffer unchanged. */
uint32_t korb_string_buffer_reserve(korb_string_buffer* buffer, uint32_t needed);
/* Appends count bytes and a terminator. Codes: 0x90050001 for a null buffer; a count of 0
 * returns 0 at once (out_text not set); null bytes only reports the text; 0x90050002
 * when memory runs out or the length would pass 32 bits (buffer unchanged). On success the
 * text pointer (which may have moved) is stored in out_text when given. */
uint32_t korb_string_buffer_append(korb_string_buffer* buffer, const char* bytes, uint32_t count,
                                   const char** out_text);
/* As korb_string_buffer_append with the byte count of the first `count` characters of
 * text (korb_string_utf8_prefix_size). */
uint32_t korb_string_buffer_append_chars(korb_string_buffer* buffer, const char* text, uint32_t count,
                                         const char** out_text);

/* Appends the formatted text to the buffer. Always 0: when memory runs out, the rest of
 * the piece being appended is lost and formatting goes on (nothing is leaked). Formatting
 * stops at the end of the format or at a byte that does not decode as UTF-8. A null buffer
 * or format appends nothing. */
uint32_t korb_string_format(korb_string_buffer* buffer, const char* format, va_list arguments);

/* Formats into destination (size bytes): copies min(length, size - 1) bytes of the
 * formatted text and a terminator, and returns the full formatted length + 1 (so a result
 * above size means the text was cut), or 0 when the formatted text is empty. 0 with nothing
 * written for a null destination or size 0; an empty string and 0 for a null format.
 * Allocates nothing for results of fewer than 284 bytes. */
uint32_t korb_string_snprintf(char* destination, uint32_t size, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif /* KORB_STRING_FORMAT_H */
