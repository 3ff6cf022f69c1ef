/*
 * korb_xml_glue.h - the entry points through which the system uses the XML parser.
 *
 * Parse a zero-terminated text or a byte stream with the event callback of korb_xml.h,
 * and decode the entity and character references that the parser leaves in attribute
 * values and text. The text entry and the decoder refuse to work while korb_xml is not
 * initialized. Failures are written as failure records with source korb_xml_glue; when
 * the trace bit of log package 0x35 is set, every text parse also writes one timing
 * record "CNT|<elapsed us>|xml parse str|<size>|0x<result>|". The entries keep no state
 * and may run on several threads at once.
 */
#ifndef KORB_XML_GLUE_H
#define KORB_XML_GLUE_H

#include <stdint.h>

#include "xml/korb_xml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses a zero-terminated text (korb_xml_parser_run_string). 0x900C0007 when korb_xml is
 * not initialized (the callback is not called); otherwise the run's result: 0, the first
 * non-zero callback code, or a code of package 0x0C (0x900C0001 for a null or empty
 * text). A failing result is logged. With the trace bit of package 0x35 set, writes the
 * timing record (elapsed microseconds, the text's size with its terminator, the result)
 * for failed runs too, before the failure record. */
uint32_t korb_xml_parse_str(const char* text, korb_xml_event_callback callback, void* user);

/* Parses a document read from a stream (korb_xml_parser_run_stream): the stream is left
 * right after the last byte the parser scanned. No initialization check and no timing
 * record. Returns the run's result; a failing one is logged. */
uint32_t korb_xml_parse_stream(struct korb_stream* stream, korb_xml_event_callback callback, void* user);

/* Decodes `length` bytes of `text` into a buffer: the predefined entities &lt; &gt; &amp;
 * &apos; &quot;, and numeric references &#digits; and &#xhex; (lower-case x; the value
 * wraps at 32 bits and is written with korb_xml_utf8_encode, so values from 0x80000000 up
 * write nothing). Anything that is not a whole reference is copied as it is. The output
 * is never longer than the input, so the text may be decoded in place (*buffer == text).
 *   *size == 0 on entry: a buffer of length + 1 bytes is allocated from the manager's
 *     allocator and stored in *buffer; the caller frees it with korb_memory_free.
 *   *size > 0: *buffer is the caller's buffer of that capacity (at least `length` holds
 *     every decoding; a smaller one receives the decoded bytes that fit, whole references
 *     only). Nothing is ever written past the capacity.
 * On return *size holds the decoded length, and a zero byte follows the decoded bytes
 * when the length is below the capacity. Codes: 0; 0x900C0007 when korb_xml is not
 * initialized; a null text or a length of 0 returns 0 and touches nothing; 0x900C0001
 * for a null buffer or size pointer, or a null *buffer with *size > 0; 0x900C0002 when
 * the buffer cannot be allocated (nothing stored). */
uint32_t korb_xml_unescape(const char* text, uint32_t length, char** buffer, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif /* KORB_XML_GLUE_H */
