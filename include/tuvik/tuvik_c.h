/* Tuvik's C interface: the codec through plain functions, integer error
 * codes and opaque contexts, for C programs and for bindings through any
 * foreign-function interface. C99; nothing of C++ crosses it, and no call
 * lets an exception out. The library never prints and never exits.
 *
 * Memory the library hands out (the buffers of the *_buffer calls) is
 * freed with tuvik_free. Every call returns 0 (TUVIK_OK) or one of the
 * error codes below; a context remembers details of its last failure.
 *
 * Threads: any number of contexts and one-shot calls may run at once; one
 * context is used by one thread at a time. A compression call at orders 16
 * to 23 of 48 MiB or more may code on a second thread of its own, which
 * it ends before it returns; the callbacks are only ever called from the
 * calling thread.
 */
#ifndef TUVIK_TUVIK_C_H_
#define TUVIK_TUVIK_C_H_

#include <stddef.h>

/* TUVIK_VERSION_MAJOR, _MINOR, _PATCH, _NUMBER (major * 10000 + minor *
 * 100 + patch) and _STRING; tuvik_version_number() tells the version of the
 * library actually linked. */
#include "tuvik/tuvik_version.h"

/* Every declaration of the interface carries this: the library is built
 * with hidden symbols and exports only what is marked. */
#if defined(__GNUC__) || defined(__clang__)
#define TUVIK_API __attribute__((visibility("default")))
#else
#define TUVIK_API
#endif

/* The model orders a stream can have; 5 is the command's default. */
#define TUVIK_MIN_ORDER 1
#define TUVIK_MAX_ORDER 4096
#define TUVIK_DEFAULT_ORDER 5

/* Error codes. Their values never change; new ones are only ever added. */
#define TUVIK_OK 0
/* Damaged or truncated compressed data (the context's message says how). */
#define TUVIK_ERROR_CORRUPT_DATA 1
/* Not a Tuvik stream, or one of another format version. */
#define TUVIK_ERROR_NOT_TUVIK 2
/* A read or write callback returned nonzero; the context keeps its code. */
#define TUVIK_ERROR_CALLBACK 3
/* The input ended before the size given to the compression call. */
#define TUVIK_ERROR_INPUT_CHANGED 4
/* The model or an output buffer could not get memory. */
#define TUVIK_ERROR_OUT_OF_MEMORY 5
/* A request beyond the largest array the model can hold. */
#define TUVIK_ERROR_TOO_LARGE 6
/* The model found itself inconsistent while compressing: a defect. */
#define TUVIK_ERROR_INTERNAL 7
/* Decoding would need more memory than the context's limit allows. */
#define TUVIK_ERROR_MEMORY_LIMIT 8
/* The stream announces more output than the context's limit allows. */
#define TUVIK_ERROR_OUTPUT_LIMIT 9
/* A null pointer, an order outside TUVIK_MIN_ORDER..TUVIK_MAX_ORDER, a size
 * too large, or a read callback that gave more than it was asked. */
#define TUVIK_ERROR_INVALID_ARGUMENT 10

#ifdef __cplusplus
extern "C" {
#endif

/* TUVIK_VERSION_NUMBER and TUVIK_VERSION_STRING of the linked library. */
TUVIK_API unsigned tuvik_version_number(void);
TUVIK_API const char *tuvik_version_string(void);

/* A short, static description of an error code ("unknown error" for a code
 * not listed above). */
TUVIK_API const char *tuvik_error_string(int code);

/* Frees a buffer the library allocated; NULL is allowed. */
TUVIK_API void tuvik_free(void *p);

/* ---- One-shot buffer calls -------------------------------------------- */

/* Compresses `size` bytes of `src` at model order `order` into a new
 * buffer, *dst (never NULL on success, even for an empty result), of
 * *dst_size bytes. On failure *dst is NULL and *dst_size 0. */
TUVIK_API int tuvik_compress_buffer(const unsigned char *src, size_t size, int order,
                                    unsigned char **dst, size_t *dst_size);

/* Decompresses a whole stream into a new buffer as above. `max_memory`
 * bounds the model's memory in bytes (its fixed tables take about
 * 12.8 MiB), `max_output` the bytes of output; 0 means no limit. A stream
 * beyond a limit fails with TUVIK_ERROR_MEMORY_LIMIT or
 * TUVIK_ERROR_OUTPUT_LIMIT; a context (tuvik_dctx_*) also tells how much it
 * needs. Bytes after the stream's end are ignored. */
TUVIK_API int tuvik_decompress_buffer(const unsigned char *src, size_t size,
                                      unsigned long long max_memory,
                                      unsigned long long max_output, unsigned char **dst,
                                      size_t *dst_size);

/* ---- Streaming through callbacks -------------------------------------- */

/* Gives up to `size` bytes in `buffer` and stores their number in *got (at
 * most `size`; 0 at the end of the input). Returns 0, or a nonzero code of
 * the caller's own, which ends the call with TUVIK_ERROR_CALLBACK. */
typedef int (*tuvik_read_fn)(void *user, unsigned char *buffer, size_t size, size_t *got);

/* Takes all `size` bytes of `data`. Returns 0, or a nonzero code of the
 * caller's own, which ends the call with TUVIK_ERROR_CALLBACK; the call
 * makes no further callback after a failure. */
typedef int (*tuvik_write_fn)(void *user, const unsigned char *data, size_t size);

/* ---- Compression context ---------------------------------------------- */

/* A context keeps its model (about 13 MiB of tables) from one call to the
 * next, so many small calls do not pay for it each time; every call gives
 * the same bytes as the one-shot call, also after a call that failed. */
typedef struct tuvik_cctx tuvik_cctx;

/* NULL when there is no memory for it. */
TUVIK_API tuvik_cctx *tuvik_cctx_create(void);
/* NULL is allowed. */
TUVIK_API void tuvik_cctx_free(tuvik_cctx *cctx);

/* As tuvik_compress_buffer. */
TUVIK_API int tuvik_cctx_compress_buffer(tuvik_cctx *cctx, const unsigned char *src,
                                         size_t size, int order, unsigned char **dst,
                                         size_t *dst_size);

/* Compresses exactly `size` bytes read through `read` (the header records
 * the size, so it must be known first) and writes the stream through
 * `write`; `user` is passed to both. An input that ends early fails with
 * TUVIK_ERROR_INPUT_CHANGED; bytes past `size` are not coded, though a read
 * of up to 64 KiB may have taken some of them. */
TUVIK_API int tuvik_cctx_compress_stream(tuvik_cctx *cctx, tuvik_read_fn read, tuvik_write_fn write,
                                         void *user, unsigned long long size, int order);

/* The message of the context's last failure ("" after a success), valid
 * until the next call on the context. */
TUVIK_API const char *tuvik_cctx_error_message(const tuvik_cctx *cctx);
/* The nonzero code a callback returned in the last call, 0 otherwise. */
TUVIK_API int tuvik_cctx_callback_code(const tuvik_cctx *cctx);

/* ---- Decompression context -------------------------------------------- */

typedef struct tuvik_dctx tuvik_dctx;

/* NULL when there is no memory for it. Without limits until set. */
TUVIK_API tuvik_dctx *tuvik_dctx_create(void);
/* NULL is allowed. */
TUVIK_API void tuvik_dctx_free(tuvik_dctx *dctx);

/* The limits of every later call, as for tuvik_decompress_buffer (0: no
 * limit). */
TUVIK_API int tuvik_dctx_set_limits(tuvik_dctx *dctx, unsigned long long max_memory,
                                    unsigned long long max_output);

/* As tuvik_decompress_buffer, within the context's limits. */
TUVIK_API int tuvik_dctx_decompress_buffer(tuvik_dctx *dctx, const unsigned char *src,
                                           size_t size, unsigned char **dst, size_t *dst_size);

/* Decompresses one stream read through `read`, writing its bytes through
 * `write`. When a call fails after some output, what was decoded before
 * the failure has been written. */
TUVIK_API int tuvik_dctx_decompress_stream(tuvik_dctx *dctx, tuvik_read_fn read,
                                           tuvik_write_fn write, void *user);

/* After TUVIK_ERROR_OUTPUT_LIMIT: the bytes of output the stream announces.
 * After TUVIK_ERROR_MEMORY_LIMIT: the least memory (the model's tables
 * included) with which it goes on where it stopped: with less, a retry
 * stops at the same byte; with this much it gets past that growth. How much
 * a stream needs in all shows only as it is decoded, so a caller that
 * retries raises the limit beyond this figure (by half as much again, say).
 * 0 after any other result. */
TUVIK_API unsigned long long tuvik_dctx_memory_needed(const tuvik_dctx *dctx);
TUVIK_API unsigned long long tuvik_dctx_output_needed(const tuvik_dctx *dctx);

/* As for the compression context. */
TUVIK_API const char *tuvik_dctx_error_message(const tuvik_dctx *dctx);
TUVIK_API int tuvik_dctx_callback_code(const tuvik_dctx *dctx);

#ifdef __cplusplus
}
#endif

#endif /* TUVIK_TUVIK_C_H_ */
