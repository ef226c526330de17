/* Tuvik's C interface: the codec through plain functions, integer error
 * codes and opaque contexts, for C programs and for bindings through any
 * foreign-function interface. C99; nothing of C++ crosses it, and no call
 * lets an exception out. The library never prints and never exits.
 *
 * Memory the library hands out (the buffers of the *_buffer calls) is
 * freed with tuvik_free. Every call returns 0 (TUVIK_OK) or one of the
 * error codes below (the step calls and the header query also the two
 * negative results that are no error); a context remembers details of its
 * last failure.
 *
 * Threads: any number of contexts and one-shot calls may run at once; one
 * context is used by one thread at a time. A compression call at orders 16
 * to 23 of 48 MiB or more may code on a second thread of its own, which
 * it ends before it returns (tuvik_cctx_set_threads turns that off); the
 * callbacks are only ever called from the calling thread. The step calls
 * start no thread.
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
/* The caller's output buffer cannot hold the result. */
#define TUVIK_ERROR_BUFFER_TOO_SMALL 11

/* Results that are no error: a step call that ended its stream, and a
 * header query that needs more bytes. */
#define TUVIK_STREAM_END (-1)
#define TUVIK_NEED_INPUT (-2)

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

/* ---- Stream header and bound ----------------------------------------- */

/* Reads a stream's header from its first `size` bytes (22 are always
 * enough): TUVIK_OK with the model order in *order, the announced size in
 * *stream_size and the header's length in *header_size (each pointer may
 * be NULL); TUVIK_NEED_INPUT when the bytes end inside the header;
 * TUVIK_ERROR_NOT_TUVIK as soon as the magic letters differ;
 * TUVIK_ERROR_CORRUPT_DATA for a broken field. */
TUVIK_API int tuvik_read_header(const unsigned char *src, size_t size, int *order,
                                unsigned long long *stream_size, size_t *header_size);

/* The most bytes a stream of `size` input bytes at order `order` can take,
 * whatever the bytes: about 2 * (order + 3) a byte plus a few, from the
 * coder's least probability (tuvik.h, tuvik::CompressBound, gives the
 * derivation). 0 for an order outside the range or a bound beyond 64 bits. */
TUVIK_API unsigned long long tuvik_compress_bound(unsigned long long size, int order);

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

/* Compresses into the caller's `dst_capacity` bytes at `dst`; the stream's
 * length goes to *dst_size (0 on failure). TUVIK_ERROR_BUFFER_TOO_SMALL
 * when it does not fit; tuvik_compress_bound bytes always do. */
TUVIK_API int tuvik_cctx_compress_into(tuvik_cctx *cctx, const unsigned char *src, size_t size,
                                       int order, unsigned char *dst, size_t dst_capacity,
                                       size_t *dst_size);

/* Whether compression calls with callbacks or buffers may code on a second
 * thread (tuvik.h, Compress): TUVIK_THREADS_AUTO (the default: where paired
 * runs found it faster, orders 16 to 23 of 48 MiB or more; the bytes are
 * the same), TUVIK_THREADS_ONE (never: for a caller that must not have
 * threads started) or TUVIK_THREADS_TWO (whenever one can be had). */
#define TUVIK_THREADS_AUTO 0
#define TUVIK_THREADS_ONE 1
#define TUVIK_THREADS_TWO 2
TUVIK_API int tuvik_cctx_set_threads(tuvik_cctx *cctx, int threads);

/* ---- Step by step ------------------------------------------------------ */

/* The buffers of the step calls, as zstd's: a call uses src[pos..size) and
 * dst[pos..size) and advances each pos past what it took or wrote. */
typedef struct tuvik_in_buffer {
  const unsigned char *src;
  size_t size;
  size_t pos;
} tuvik_in_buffer;
typedef struct tuvik_out_buffer {
  unsigned char *dst;
  size_t size;
  size_t pos;
} tuvik_out_buffer;

/* Starts a stream of exactly `size` bytes at order `order` (the header
 * records the size, so it must be known first), abandoning one in
 * progress. */
TUVIK_API int tuvik_cctx_start(tuvik_cctx *cctx, unsigned long long size, int order);

/* Takes input from `in` and writes the stream to `out`, each as far as it
 * can. Returns TUVIK_OK when it needs more input than `in` holds or more
 * room than `out` has (call again), TUVIK_STREAM_END once the whole stream
 * is written, or an error, which ends the stream. Any sizes will do, down
 * to one byte. `last_input` nonzero says that `in` holds the last of the
 * input: a stream still short of its size then fails with
 * TUVIK_ERROR_INPUT_CHANGED. More input than the stream has left is refused
 * with TUVIK_ERROR_INVALID_ARGUMENT before any is taken. Runs on the
 * calling thread alone. */
TUVIK_API int tuvik_cctx_compress_step(tuvik_cctx *cctx, tuvik_out_buffer *out,
                                       tuvik_in_buffer *in, int last_input);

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
 * limit), and the memory limit of a step stream in progress (see
 * tuvik_dctx_decompress_step). */
TUVIK_API int tuvik_dctx_set_limits(tuvik_dctx *dctx, unsigned long long max_memory,
                                    unsigned long long max_output);

/* As tuvik_decompress_buffer, within the context's limits. */
TUVIK_API int tuvik_dctx_decompress_buffer(tuvik_dctx *dctx, const unsigned char *src,
                                           size_t size, unsigned char **dst, size_t *dst_size);

/* Decompresses into the caller's `dst_capacity` bytes at `dst`; the bytes
 * written go to *dst_size (0 on failure). TUVIK_ERROR_BUFFER_TOO_SMALL,
 * before anything is written, when the header announces more
 * (tuvik_dctx_output_needed then tells how much). */
TUVIK_API int tuvik_dctx_decompress_into(tuvik_dctx *dctx, const unsigned char *src,
                                         size_t size, unsigned char *dst, size_t dst_capacity,
                                         size_t *dst_size);

/* Takes compressed bytes from `in` and writes what they decode to to
 * `out`, each as far as it can. Returns TUVIK_OK when it needs more input
 * than `in` holds or more room than `out` has (call again), or
 * TUVIK_STREAM_END once the stream's check has been read and matched. It
 * never takes a byte past the check: in->pos then marks where anything
 * after the stream starts, and the next call starts a new stream there.
 * Any sizes will do, down to one byte. `last_input` nonzero says that no
 * input follows `in`: a stream cut short then fails as corrupt data.
 *
 * An error ends the stream, except TUVIK_ERROR_MEMORY_LIMIT: the decoding
 * then waits inside the model's refused growth, with in->pos and out->pos
 * advanced over what it used until then. Raise the limit
 * (tuvik_dctx_set_limits, to at least tuvik_dctx_memory_needed) and call
 * again with the input that follows, and the stream goes on where it
 * stopped; with too little, the call is refused again at once, taking and
 * giving nothing. Nothing is decoded twice and no input is kept. A memory
 * limit set in the middle of a stream that has one applies to it from its
 * next growth; other limits apply from the next stream on.
 * tuvik_dctx_reset abandons a waiting stream as any other. */
TUVIK_API int tuvik_dctx_decompress_step(tuvik_dctx *dctx, tuvik_out_buffer *out,
                                         tuvik_in_buffer *in, int last_input);

/* Abandons a step stream in progress; the next step call starts a new one. */
TUVIK_API int tuvik_dctx_reset(tuvik_dctx *dctx);

/* Decompresses one stream read through `read`, writing its bytes through
 * `write`. When a call fails after some output, what was decoded before
 * the failure has been written. */
TUVIK_API int tuvik_dctx_decompress_stream(tuvik_dctx *dctx, tuvik_read_fn read,
                                           tuvik_write_fn write, void *user);

/* After TUVIK_ERROR_OUTPUT_LIMIT, or TUVIK_ERROR_BUFFER_TOO_SMALL from
 * tuvik_dctx_decompress_into: the bytes of output the stream announces.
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
