/*
 * korb_xml.h - the streaming XML event parser of the core library.
 *
 * Reads a small, strict subset of XML and reports it as events to a callback, without
 * building a tree and without copying: every event carries pointer-and-length pairs
 * into the input, valid only during the call. Input is either a text held by the caller
 * or a byte stream read through a growable window. Accepted: an optional declaration
 * "<?xml ... ?>" at the start, exactly one root element with attributes (double-quoted
 * values, or unquoted runs of name characters), nested elements, text, empty-element
 * tags and comments. Refused: document type declarations, CDATA sections and other "<!"
 * markup, processing instructions, a byte-order mark, single-quoted values. Character
 * and entity references are left as they are (see korb_xml_unescape in korb_xml_glue.h);
 * end tags are matched to start tags by korb_xml_name_hash. The module is initialized
 * and shut down through its init counter; it brings up the manager's runtime,
 * korb_string and korb_time.
 */
#ifndef KORB_XML_H
#define KORB_XML_H

#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korb_stream;

/* Codes of package 0x0C: 0x900C0001 invalid argument, 0x900C0002 out of memory, 0x900C0007
 * not initialized (the entries of korb_xml_glue.h), 0x900C000B unsupported markup (a
 * document type declaration, CDATA or any other "<!" construct), 0x900C0120 malformed
 * document, 0x900C0121 invalid character, 0x900C0122 unexpected end of input after "<!" or
 * inside a comment's "--", 0x900C0123 nesting deeper than KORB_XML_MAX_DEPTH. */
#define KORB_XML_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_XML, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_XML_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_XML, KORB_NUMBER_OUT_OF_MEMORY)
#define KORB_XML_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_XML, KORB_NUMBER_NOT_INITIALIZED)
#define KORB_XML_UNSUPPORTED_MARKUP KORB_FAILURE(KORB_PACKAGE_XML, 0x000Bu)
#define KORB_XML_MALFORMED KORB_FAILURE(KORB_PACKAGE_XML, 0x0120u)
#define KORB_XML_INVALID_CHARACTER KORB_FAILURE(KORB_PACKAGE_XML, 0x0121u)
#define KORB_XML_UNEXPECTED_END KORB_FAILURE(KORB_PACKAGE_XML, 0x0122u)
#define KORB_XML_TOO_DEEP KORB_FAILURE(KORB_PACKAGE_XML, 0x0123u)

/* Deepest element nesting a document may have, the root counting as depth 1. The parser
 * keeps one small record per open element (its name's hash and position) in a fixed array
 * on its own stack, 12 KiB in all, so a hostile document can neither exhaust the stack nor
 * make the parser allocate; a start tag that would open an element deeper than this ends
 * the run with KORB_XML_TOO_DEEP before its element-start event (an empty-element tag
 * included). Documents of this system nest a few levels. */
#define KORB_XML_MAX_DEPTH 1024u

/* Event numbers given to the callback, with what the two pointer-and-length pairs hold:
 *   ELEMENT_START  the open token ("<", or "<?" for a declaration met after the start,
 *                  which the parser then refuses), the element name;
 *   ATTRIBUTE      the attribute name, the raw value (length 0 for an empty quoted value);
 *   TEXT           the text run (leading white space skipped, trailing kept), null and 0;
 *   ELEMENT_END    the element name (of the end tag, or of the start tag for "/>"), then
 *                  ">" (length 1) after an end tag or "/>" (length 2) for an empty tag. */
#define KORB_XML_EVENT_ELEMENT_START 1u
#define KORB_XML_EVENT_ATTRIBUTE 2u
#define KORB_XML_EVENT_TEXT 3u
#define KORB_XML_EVENT_ELEMENT_END 4u

/* The event callback: returns 0 to go on; any other code stops the parse and becomes its
 * result. The pointers are into the parser's window, not terminated, and valid only
 * during the call. */
typedef uint32_t (*korb_xml_event_callback)(uint32_t event, void* user, const char* first,
                                            uint32_t first_length, const char* second,
                                            uint32_t second_length);

/* Counted initialize: 0, or 10 when the runtime, korb_string or korb_time could not be
 * brought up (the failing code is logged with source korb_xml; nothing stays up). */
uint32_t korb_xml_initialize(void);
/* Counted shutdown: 0, or 7 when not initialized; the last one releases the runtime,
 * korb_string and korb_time. */
uint32_t korb_xml_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_xml_is_initialized(void);

/* Parses `length` bytes of `text`. 0x900C0001 when text or callback is null or length is
 * 0. Reads no byte outside the text and allocates nothing. Returns 0 on success, the
 * first non-zero callback code, or one of the codes above; a result whose low 16 bits are
 * 0x0049 (the stream's end-of-stream status) is reported as 0. Events already delivered
 * stay delivered when the run fails. Does not log. */
uint32_t korb_xml_parser_run_buffer(const char* text, uint32_t length, korb_xml_event_callback callback,
                                    void* user);

/* korb_xml_parser_run_buffer over a zero-terminated text; 0x900C0001 for a null text,
 * the empty text included. */
uint32_t korb_xml_parser_run_string(const char* text, korb_xml_event_callback callback, void* user);

/* Parses a document read from a stream. 0x900C0001 for a null stream or callback. The
 * stream is read into a window of the parse's own (64 bytes, doubled when a token does
 * not fit; 0x900C0002 when it cannot grow); before every look-ahead of several bytes the
 * window is filled first, so the events and the result are those of
 * korb_xml_parser_run_buffer over the same bytes however the stream delivers them. The
 * end of the stream is the end of the input. A failing read ends the run with the
 * stream's code. At the end, whatever the result, the bytes read but not scanned are
 * pushed back so that the stream continues right after the last byte the parser
 * scanned; if that push-back fails on an otherwise successful run, its code is the
 * result. The window is freed. Does not log. */
uint32_t korb_xml_parser_run_stream(struct korb_stream* stream, korb_xml_event_callback callback, void* user);

/* Byte count of the UTF-8-style form of a code point: 1 below 0x80, 2 below 0x800, 3
 * below 0x10000, 4 below 0x200000, 5 below 0x4000000, 6 below 0x80000000, and 0 from
 * 0x80000000 up. With a non-null output writes those bytes (lead byte 0x00, 0xC0, 0xE0,
 * 0xF0, 0xF8 or 0xFC with the top bits, then 0x80 | six bits each, most significant
 * first); the output must have room for 6 bytes or the returned count. */
uint32_t korb_xml_utf8_encode(uint32_t code_point, uint8_t* output);

/* The 32-bit name hash: h = h * 65599 + byte for each byte, from 0, modulo 2^32. */
uint32_t korb_xml_name_hash(const char* bytes, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KORB_XML_H */
