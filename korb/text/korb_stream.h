/*
 * korb_stream.h - the byte stream of the core library.
 *
 * A pull stream of bytes with unlimited push-back: korb_stream_read delivers bytes first
 * from nodes pushed back earlier (the last pushed first), then from the stream's internal
 * buffer, then from a read callback that refills that buffer. korb_stream_push_back puts
 * bytes in front so that they are read next; the XML parser uses it to hand back its
 * unread look-ahead. The record is owned by whoever sets the stream up (on the stack or
 * inside another record); korb_stream_open and korb_stream_open_buffer fill it in and
 * korb_stream_close frees the push-back nodes still held. A stream has no lock: one reader
 * at a time. Failures are logged with source "korb_stream"; the end-of-stream status is
 * not. The module is initialized through its init counter; it holds a runtime reference.
 */
#ifndef KORB_STREAM_H
#define KORB_STREAM_H

#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Magic of a valid stream record. */
#define KORB_STREAM_MAGIC 0x10574EA8u

/* Codes of package 0x22. */
#define KORB_STREAM_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_STREAM, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_STREAM_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_STREAM, KORB_NUMBER_OUT_OF_MEMORY)
/* The stream has neither a read callback nor the buffered-only flag. */
#define KORB_STREAM_NO_PRODUCER KORB_FAILURE(KORB_PACKAGE_STREAM, 0x0052u)
/* The record does not carry KORB_STREAM_MAGIC. */
#define KORB_STREAM_NOT_A_STREAM KORB_FAILURE(KORB_PACKAGE_STREAM, 0x0321u)
/* End of stream: a status; callers test its code number 0x0049. */
#define KORB_STREAM_END KORB_STATUS(KORB_PACKAGE_STREAM, 0x0049u)
#define KORB_STREAM_END_NUMBER 0x0049u

/* The producer: fill at most `size` bytes at `buffer`, store the count and return 0. 0 with
 * a count of 0 means the producer is exhausted; a code whose low 16 bits are 0x0049 means
 * end of stream; any other non-zero code is an error handed to the reader. A count above
 * size is taken as size. */
typedef uint32_t (*korb_stream_read_fn)(void* user, uint8_t* buffer, uint32_t size, uint32_t* out_count);

/* One pushed-back run of bytes: allocated as one block of length + 16 bytes, the bytes
 * follow the header. */
typedef struct korb_stream_pushback_node {
    uint32_t consumed; /* bytes of this node already read */
    uint32_t length;
    struct korb_stream_pushback_node* next;
} korb_stream_pushback_node;

/* The stream record. */
typedef struct korb_stream {
    uint32_t magic;                      /* KORB_STREAM_MAGIC */
    uint32_t total;                      /* bytes delivered by korb_stream_read over the stream's life */
    void* user;                          /* read callback user data */
    korb_stream_read_fn read;            /* null when the stream has no producer */
    korb_stream_pushback_node* pushback; /* most recently pushed node first */
    uint32_t offset;                     /* internal buffer: next byte to read */
    uint32_t fill;                       /* internal buffer: bytes valid */
    uint32_t size;                       /* internal buffer: capacity */
    uint8_t* buffer;                     /* internal buffer (written by refills and push-backs) */
    uint8_t buffered_only;               /* reading allowed without a callback; ends with the buffer */
    uint8_t ended;                       /* the end was reported; cleared by a push-back */
} korb_stream;

/* Counted initialize: 0, or 10 when the runtime could not be brought up. */
uint32_t korb_stream_initialize(void);
/* Counted shutdown: 0, or 7 when not initialized. */
uint32_t korb_stream_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_stream_is_initialized(void);

/* Sets up a stream over a producer: `buffer` (size bytes, caller-owned, outliving the
 * stream) is refilled by `read` with `user`. Codes: 0x90220001 for a null stream or read
 * callback, or a null buffer with a size above 0. */
uint32_t korb_stream_open(korb_stream* stream, korb_stream_read_fn read, void* user, uint8_t* buffer,
                          uint32_t size);
/* Sets up a buffered-only stream over `length` caller bytes (writable: push-backs may
 * store into the part already read), which ends when they are used up. Codes: 0x90220001
 * for a null stream, or null bytes with a length above 0. */
uint32_t korb_stream_open_buffer(korb_stream* stream, uint8_t* bytes, uint32_t length);
/* Frees the push-back nodes still held and clears the magic, so that the record is refused
 * afterwards. Null and records without the magic are accepted and left alone. */
void korb_stream_close(korb_stream* stream);

/* Reads up to `size` bytes into destination. Codes, in the order they are checked:
 * 0x90220001 for a null stream (or a null destination with size above 0); 0x90220321 for
 * a record without the magic; 0x90220052 without read callback and buffered-only flag;
 * 0x10220049 once the end was reported (nothing touched); size 0 reads nothing. Bytes come
 * from push-back nodes (each freed once read empty), then the buffer, then refills by the
 * callback. The first read that meets the producer's end (no callback, a 0 count, or an
 * end code) sets the end flag and returns 0 with the bytes it got, or the end status when
 * it got none. A failing callback ends the read with the callback's code (unchanged); the
 * bytes already copied by this read are consumed but not reported. The count is stored in
 * out_count (optional) only when the result is 0; the stream's total grows by every byte
 * copied. */
uint32_t korb_stream_read(korb_stream* stream, uint8_t* destination, uint32_t size, uint32_t* out_count);

/* Puts `length` bytes in front of the stream so that they are read next (a later
 * push-back is read before an earlier one) and clears the end flag. Bytes go into the
 * already-read part of the internal buffer as far as it reaches; the rest goes into one
 * new node (allocated, length + 16 bytes). Codes: 0x90220001 for a null stream or null
 * bytes; 0x90220321 for a record without the magic; a length of 0 returns 0 at once (the
 * end flag stays); 0x90220002 when the node cannot be allocated, after the part that fitted
 * the buffer was placed (the end flag is cleared when that part was not empty). */
uint32_t korb_stream_push_back(korb_stream* stream, const uint8_t* bytes, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KORB_STREAM_H */
