/* The C interface from C: compiled as C99, as a binding's own code would
 * be. Round trips through buffers and callbacks, the same bytes as the
 * committed fixture, limits and what they report, damaged and foreign
 * streams, bad arguments, failing callbacks and the size bound. Prints
 * every failed check and exits nonzero if there was one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tuvik/tuvik_c.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

#define CHECK_CODE(call, expected)                                                      \
  do {                                                                                  \
    int code_ = (call);                                                                 \
    if (code_ != (expected)) {                                                          \
      fprintf(stderr, "%s:%d: %s gave %d (%s), expected %d\n", __FILE__, __LINE__, #call, \
              code_, tuvik_error_string(code_), (expected));                            \
      ++failures;                                                                       \
    }                                                                                   \
  } while (0)

typedef struct {
  unsigned char *data;
  size_t size;
} Buffer;

static Buffer ReadWholeFile(const char *path) {
  Buffer b = {NULL, 0};
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(2);
  }
  for (;;) {
    unsigned char chunk[4096];
    size_t n = fread(chunk, 1, sizeof chunk, f);
    if (n == 0) break;
    b.data = realloc(b.data, b.size + n);
    if (b.data == NULL) exit(2);
    memcpy(b.data + b.size, chunk, n);
    b.size += n;
  }
  fclose(f);
  return b;
}

static int SameBytes(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

static Buffer NoiseBytes(size_t n) {
  Buffer b;
  unsigned long long x = 88172645463325252ULL;
  size_t i;
  b.data = malloc(n);
  b.size = n;
  if (b.data == NULL) exit(2);
  for (i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.data[i] = (unsigned char)(x >> 24);
  }
  return b;
}

/* ---- Callbacks over memory, with failures on request ---- */

typedef struct {
  const unsigned char *in;
  size_t inSize;
  size_t inPos;
  size_t step;         /* bytes a read gives at most */
  int readFailsAt;     /* the read call (from 1) that fails; 0: none */
  int readOverruns;    /* a read claims one byte more than asked */
  int reads;
  unsigned char *out;
  size_t outSize;
  int writeFailsAt;    /* the write call (from 1) that fails; 0: none */
  int writes;
  int writesAfterFailure;
} Pipe;

static int PipeRead(void *user, unsigned char *buffer, size_t size, size_t *got) {
  Pipe *p = (Pipe *)user;
  size_t n = p->inSize - p->inPos;
  ++p->reads;
  if (p->readFailsAt != 0 && p->reads == p->readFailsAt) return 7;
  if (n > size) n = size;
  if (n > p->step) n = p->step;
  memcpy(buffer, p->in + p->inPos, n);
  p->inPos += n;
  *got = p->readOverruns ? size + 1 : n;
  return 0;
}

static int PipeWrite(void *user, const unsigned char *data, size_t size) {
  Pipe *p = (Pipe *)user;
  unsigned char *grown;
  if (p->writeFailsAt != 0 && p->writes >= p->writeFailsAt) ++p->writesAfterFailure;
  ++p->writes;
  if (p->writeFailsAt != 0 && p->writes == p->writeFailsAt) return 42;
  grown = realloc(p->out, p->outSize + size + 1);
  if (grown == NULL) return 1;
  p->out = grown;
  memcpy(p->out + p->outSize, data, size);
  p->outSize += size;
  return 0;
}

static Pipe PipeOver(const Buffer *in, size_t step) {
  Pipe p;
  memset(&p, 0, sizeof p);
  p.in = in->data;
  p.inSize = in->size;
  p.step = step;
  return p;
}

/* ---- The checks ---- */

static void Version(void) {
  CHECK(tuvik_version_number() == TUVIK_VERSION_NUMBER);
  CHECK(strcmp(tuvik_version_string(), TUVIK_VERSION_STRING) == 0);
  /* The header's numbers are the project's own (CMake's project version). */
  CHECK(TUVIK_VERSION_MAJOR == TUVIK_PROJECT_VERSION_MAJOR);
  CHECK(TUVIK_VERSION_MINOR == TUVIK_PROJECT_VERSION_MINOR);
}

static void ErrorStrings(void) {
  int a, b;
  /* Every code and status has its own text; the numbers next to them none. */
  const char *unknown = tuvik_error_string(TUVIK_ERROR_BUFFER_TOO_SMALL + 1);
  CHECK(strcmp(unknown, tuvik_error_string(TUVIK_NEED_INPUT - 1)) == 0);
  for (a = TUVIK_NEED_INPUT; a <= TUVIK_ERROR_BUFFER_TOO_SMALL; ++a) {
    CHECK(strcmp(tuvik_error_string(a), unknown) != 0);
    for (b = TUVIK_NEED_INPUT; b < a; ++b) {
      CHECK(strcmp(tuvik_error_string(a), tuvik_error_string(b)) != 0);
    }
  }
}

/* The buffer calls give the committed fixture's bytes and back. */
static void Fixture(void) {
  Buffer prose = ReadWholeFile(TUVIK_FIXTURES_DIR "/prose.txt");
  Buffer golden = ReadWholeFile(TUVIK_FIXTURES_DIR "/good-prose.o5.ziz");
  unsigned char *packed = NULL, *plain = NULL;
  size_t packedSize = 0, plainSize = 0;
  CHECK_CODE(tuvik_compress_buffer(prose.data, prose.size, 5, &packed, &packedSize), TUVIK_OK);
  CHECK(SameBytes(packed, packedSize, golden.data, golden.size));
  CHECK_CODE(tuvik_decompress_buffer(golden.data, golden.size, 0, 0, &plain, &plainSize),
             TUVIK_OK);
  CHECK(SameBytes(plain, plainSize, prose.data, prose.size));
  tuvik_free(packed);
  tuvik_free(plain);
  free(prose.data);
  free(golden.data);
}

/* Several orders and sizes through one-shot calls and reused contexts,
 * buffers and callbacks in small pieces: the same stream every way. The
 * largest size takes the encoder's second thread where there are two CPUs;
 * at the highest order it would only make the model slow to build. */
static void RoundTrips(void) {
  static const int orders[] = {TUVIK_MIN_ORDER, TUVIK_DEFAULT_ORDER, 64, TUVIK_MAX_ORDER};
  static const size_t sizes[] = {0, 1, 1000, 300000};
  tuvik_cctx *cctx = tuvik_cctx_create();
  tuvik_dctx *dctx = tuvik_dctx_create();
  size_t i, j;
  CHECK(cctx != NULL && dctx != NULL);
  for (i = 0; i < sizeof orders / sizeof orders[0]; ++i) {
    for (j = 0; j < sizeof sizes / sizeof sizes[0]; ++j) {
      unsigned char *packed = NULL, *again = NULL, *plain = NULL;
      size_t packedSize = 0, againSize = 0, plainSize = 0;
      Pipe pipe;
      Buffer packedBuffer;
      Buffer data;
      if (orders[i] == TUVIK_MAX_ORDER && sizes[j] > 1000) continue;
      data = NoiseBytes(sizes[j]);
      /* Half noise, half a repeated line, so the model has work both ways. */
      size_t k;
      for (k = data.size / 2; k < data.size; ++k) data.data[k] = (unsigned char)"a line\n"[k % 7];
      CHECK_CODE(tuvik_compress_buffer(data.data, data.size, orders[i], &packed, &packedSize),
                 TUVIK_OK);
      CHECK(packed != NULL && packedSize >= 4 && memcmp(packed, "ZIZ\n", 4) == 0);
      CHECK_CODE(tuvik_cctx_compress_buffer(cctx, data.data, data.size, orders[i], &again,
                                            &againSize),
                 TUVIK_OK);
      CHECK(SameBytes(again, againSize, packed, packedSize));
      CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, packed, packedSize, &plain, &plainSize),
                 TUVIK_OK);
      CHECK(plain != NULL);
      CHECK(SameBytes(plain, plainSize, data.data, data.size));

      pipe = PipeOver(&data, 1000);
      CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, data.size,
                                            orders[i]),
                 TUVIK_OK);
      CHECK(SameBytes(pipe.out, pipe.outSize, packed, packedSize));
      free(pipe.out);
      packedBuffer.data = packed;
      packedBuffer.size = packedSize;
      pipe = PipeOver(&packedBuffer, 333);
      CHECK_CODE(tuvik_dctx_decompress_stream(dctx, PipeRead, PipeWrite, &pipe), TUVIK_OK);
      CHECK(SameBytes(pipe.out, pipe.outSize, data.data, data.size));
      free(pipe.out);

      tuvik_free(packed);
      tuvik_free(again);
      tuvik_free(plain);
      free(data.data);
    }
  }
  tuvik_cctx_free(cctx);
  tuvik_dctx_free(dctx);
}

/* Each limit refused with its own code, the figure it needs, and a
 * context that raises its limit by that figure until the stream decodes. */
static void Limits(void) {
  Buffer data = NoiseBytes(5000);
  unsigned char *packed = NULL, *plain = NULL;
  size_t packedSize = 0, plainSize = 0;
  tuvik_dctx *dctx = tuvik_dctx_create();
  unsigned long long limit = 13ULL << 20;
  int tries = 0, code;
  CHECK(dctx != NULL);
  /* A few KB at the highest order need megabytes of nodes beyond the
   * model's tables (12.75 MiB): 13 MiB is refused at least once. */
  CHECK_CODE(tuvik_compress_buffer(data.data, data.size, TUVIK_MAX_ORDER, &packed, &packedSize),
             TUVIK_OK);

  CHECK_CODE(tuvik_decompress_buffer(packed, packedSize, 0, data.size - 1, &plain, &plainSize),
             TUVIK_ERROR_OUTPUT_LIMIT);
  CHECK(plain == NULL && plainSize == 0);
  CHECK_CODE(tuvik_dctx_set_limits(dctx, 0, data.size - 1), TUVIK_OK);
  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, packed, packedSize, &plain, &plainSize),
             TUVIK_ERROR_OUTPUT_LIMIT);
  CHECK(tuvik_dctx_output_needed(dctx) == data.size);
  CHECK(tuvik_dctx_memory_needed(dctx) == 0);
  CHECK(strncmp(tuvik_dctx_error_message(dctx), "Output limit exceeded", 21) == 0);

  /* Below the model's tables: refused before they are made. */
  CHECK_CODE(tuvik_decompress_buffer(packed, packedSize, 1 << 20, 0, &plain, &plainSize),
             TUVIK_ERROR_MEMORY_LIMIT);
  do {
    CHECK_CODE(tuvik_dctx_set_limits(dctx, limit, 0), TUVIK_OK);
    code = tuvik_dctx_decompress_buffer(dctx, packed, packedSize, &plain, &plainSize);
    if (code != TUVIK_ERROR_MEMORY_LIMIT) break;
    CHECK(tuvik_dctx_memory_needed(dctx) > limit);
    CHECK(tuvik_dctx_output_needed(dctx) == 0);
    CHECK(strncmp(tuvik_dctx_error_message(dctx), "Memory limit exceeded", 21) == 0);
    /* As a caller would: at least what it needs, and a good step more. */
    limit = tuvik_dctx_memory_needed(dctx) * 3 / 2;
  } while (++tries < 10);
  CHECK_CODE(code, TUVIK_OK);
  CHECK(tries >= 1);
  CHECK(SameBytes(plain, plainSize, data.data, data.size));
  CHECK(tuvik_dctx_memory_needed(dctx) == 0);
  CHECK(strcmp(tuvik_dctx_error_message(dctx), "") == 0);
  tuvik_free(plain);
  tuvik_free(packed);
  free(data.data);
  tuvik_dctx_free(dctx);
}

static void DamagedStreams(void) {
  Buffer prose = ReadWholeFile(TUVIK_FIXTURES_DIR "/good-prose.o5.ziz");
  unsigned char *plain = (unsigned char *)&plain;
  size_t plainSize = 1;
  tuvik_dctx *dctx = tuvik_dctx_create();
  static const unsigned char foreign[] = "PK\003\004 not a tuvik stream";
  CHECK(dctx != NULL);

  prose.data[prose.size / 2] ^= 0x55;
  CHECK_CODE(tuvik_decompress_buffer(prose.data, prose.size, 0, 0, &plain, &plainSize),
             TUVIK_ERROR_CORRUPT_DATA);
  CHECK(plain == NULL && plainSize == 0);
  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, prose.data, prose.size, &plain, &plainSize),
             TUVIK_ERROR_CORRUPT_DATA);
  CHECK(strncmp(tuvik_dctx_error_message(dctx), "Corrupt data: ", 14) == 0);
  prose.data[prose.size / 2] ^= 0x55;

  /* Cut short: inside the header, and inside the check at the end. */
  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, prose.data, 5, &plain, &plainSize),
             TUVIK_ERROR_CORRUPT_DATA);
  CHECK(strcmp(tuvik_dctx_error_message(dctx), "Corrupt data: Unexpected end of file") == 0);
  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, prose.data, prose.size - 1, &plain, &plainSize),
             TUVIK_ERROR_CORRUPT_DATA);

  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, foreign, sizeof foreign, &plain, &plainSize),
             TUVIK_ERROR_NOT_TUVIK);
  CHECK(strcmp(tuvik_dctx_error_message(dctx), "Not in Tuvik v0.10 format") == 0);

  /* Damage that steers the model into a state no intact stream reaches is
   * corrupt data, in its code and in its words. */
  {
    Buffer steered = ReadWholeFile(TUVIK_FIXTURES_DIR
                                   "/../../fuzz/regressions/decode/duplicate-deterministic-symbol.ziz");
    CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, steered.data, steered.size, &plain, &plainSize),
               TUVIK_ERROR_CORRUPT_DATA);
    CHECK(strcmp(tuvik_dctx_error_message(dctx),
                 "Corrupt data: AddSymbol() duplicate deterministic symbol") == 0);
    free(steered.data);
  }

  /* The context is none the worse for them. */
  CHECK_CODE(tuvik_dctx_decompress_buffer(dctx, prose.data, prose.size, &plain, &plainSize),
             TUVIK_OK);
  tuvik_free(plain);
  free(prose.data);
  tuvik_dctx_free(dctx);
}

static void BadArguments(void) {
  static const unsigned char text[] = "some text";
  unsigned char *out = NULL;
  size_t outSize = 0;
  static const int orders[] = {0, -1, TUVIK_MAX_ORDER + 1};
  size_t i;
  tuvik_cctx *cctx = tuvik_cctx_create();
  tuvik_dctx *dctx = tuvik_dctx_create();
  Pipe pipe;
  Buffer in;
  CHECK(cctx != NULL && dctx != NULL);
  for (i = 0; i < sizeof orders / sizeof orders[0]; ++i) {
    CHECK_CODE(tuvik_compress_buffer(text, sizeof text, orders[i], &out, &outSize),
               TUVIK_ERROR_INVALID_ARGUMENT);
    CHECK(out == NULL && outSize == 0);
    CHECK_CODE(tuvik_cctx_compress_buffer(cctx, text, sizeof text, orders[i], &out, &outSize),
               TUVIK_ERROR_INVALID_ARGUMENT);
    CHECK(strstr(tuvik_cctx_error_message(cctx), "order") != NULL);
  }
  CHECK_CODE(tuvik_compress_buffer(text, sizeof text, 5, NULL, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK_CODE(tuvik_compress_buffer(text, sizeof text, 5, &out, NULL),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK_CODE(tuvik_compress_buffer(NULL, 1, 5, &out, &outSize), TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK_CODE(tuvik_decompress_buffer(NULL, 1, 0, 0, &out, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  /* Without a context too, a failure leaves the results empty. */
  out = (unsigned char *)&out;
  outSize = 1;
  CHECK_CODE(tuvik_cctx_compress_buffer(NULL, text, sizeof text, 5, &out, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK(out == NULL && outSize == 0);
  out = (unsigned char *)&out;
  outSize = 1;
  CHECK_CODE(tuvik_dctx_decompress_buffer(NULL, text, sizeof text, &out, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK(out == NULL && outSize == 0);
  outSize = 1;
  CHECK_CODE(tuvik_cctx_compress_into(NULL, text, sizeof text, 5, out, 0, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK(outSize == 0);
  outSize = 1;
  CHECK_CODE(tuvik_dctx_decompress_into(NULL, text, sizeof text, out, 0, &outSize),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK(outSize == 0);
  CHECK_CODE(tuvik_cctx_set_threads(cctx, 3), TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK_CODE(tuvik_cctx_set_threads(cctx, TUVIK_THREADS_ONE), TUVIK_OK);
  CHECK_CODE(tuvik_dctx_decompress_stream(dctx, NULL, PipeWrite, NULL),
             TUVIK_ERROR_INVALID_ARGUMENT);
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, NULL, ~0ULL, 5),
             TUVIK_ERROR_INVALID_ARGUMENT);
  /* An empty input may come without a pointer. */
  CHECK_CODE(tuvik_compress_buffer(NULL, 0, 5, &out, &outSize), TUVIK_OK);
  tuvik_free(out);
  tuvik_free(NULL);
  tuvik_cctx_free(NULL);
  tuvik_dctx_free(NULL);

  /* A read callback that claims more than it was asked for. */
  in.data = (unsigned char *)text;
  in.size = sizeof text;
  pipe = PipeOver(&in, 1000);
  pipe.readOverruns = 1;
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, sizeof text, 5),
             TUVIK_ERROR_INVALID_ARGUMENT);
  free(pipe.out);
  tuvik_cctx_free(cctx);
  tuvik_dctx_free(dctx);
}

/* A callback's nonzero code ends the call with TUVIK_ERROR_CALLBACK, the
 * code kept by the context, and no callback after it; an input shorter
 * than announced is its own error. */
static void FailingCallbacks(void) {
  Buffer data = NoiseBytes(400000);
  unsigned char *packed = NULL;
  size_t packedSize = 0;
  tuvik_cctx *cctx = tuvik_cctx_create();
  tuvik_dctx *dctx = tuvik_dctx_create();
  Pipe pipe;
  Buffer packedBuffer;
  CHECK(cctx != NULL && dctx != NULL);
  CHECK_CODE(tuvik_compress_buffer(data.data, data.size, 5, &packed, &packedSize), TUVIK_OK);
  packedBuffer.data = packed;
  packedBuffer.size = packedSize;

  pipe = PipeOver(&data, 70000);
  pipe.writeFailsAt = 2;
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, data.size, 5),
             TUVIK_ERROR_CALLBACK);
  CHECK(tuvik_cctx_callback_code(cctx) == 42);
  CHECK(pipe.writesAfterFailure == 0);
  free(pipe.out);

  pipe = PipeOver(&data, 70000);
  pipe.readFailsAt = 3;
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, data.size, 5),
             TUVIK_ERROR_CALLBACK);
  CHECK(tuvik_cctx_callback_code(cctx) == 7);
  free(pipe.out);

  pipe = PipeOver(&packedBuffer, 70000);
  pipe.readFailsAt = 2;
  CHECK_CODE(tuvik_dctx_decompress_stream(dctx, PipeRead, PipeWrite, &pipe),
             TUVIK_ERROR_CALLBACK);
  CHECK(tuvik_dctx_callback_code(dctx) == 7);
  free(pipe.out);

  pipe = PipeOver(&packedBuffer, 70000);
  pipe.writeFailsAt = 3;
  CHECK_CODE(tuvik_dctx_decompress_stream(dctx, PipeRead, PipeWrite, &pipe),
             TUVIK_ERROR_CALLBACK);
  CHECK(tuvik_dctx_callback_code(dctx) == 42);
  CHECK(pipe.writesAfterFailure == 0);
  free(pipe.out);

  pipe = PipeOver(&data, 70000);
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, data.size + 1, 5),
             TUVIK_ERROR_INPUT_CHANGED);
  CHECK(tuvik_cctx_callback_code(cctx) == 0);
  free(pipe.out);

  /* After all that, both contexts still give the one-shot bytes. */
  pipe = PipeOver(&data, 70000);
  CHECK_CODE(tuvik_cctx_compress_stream(cctx, PipeRead, PipeWrite, &pipe, data.size, 5),
             TUVIK_OK);
  CHECK(SameBytes(pipe.out, pipe.outSize, packed, packedSize));
  free(pipe.out);
  pipe = PipeOver(&packedBuffer, 70000);
  CHECK_CODE(tuvik_dctx_decompress_stream(dctx, PipeRead, PipeWrite, &pipe), TUVIK_OK);
  CHECK(SameBytes(pipe.out, pipe.outSize, data.data, data.size));
  free(pipe.out);

  tuvik_free(packed);
  free(data.data);
  tuvik_cctx_free(cctx);
  tuvik_dctx_free(dctx);
}

/* Runs a step call over `data` in pieces of at most `piece` bytes of
 * input and of room until it reports the end or fails; the output goes to
 * *out (malloc'ed), the input taken to *taken. Returns the last result. */
static int StepThrough(tuvik_cctx *cctx, tuvik_dctx *dctx, const Buffer *data, size_t from,
                       size_t piece, Buffer *out, size_t *taken) {
  unsigned char *room = malloc(piece);
  tuvik_in_buffer in;
  int status = TUVIK_OK;
  in.src = data->data;
  in.pos = from;
  in.size = from;
  out->data = NULL;
  out->size = 0;
  if (room == NULL) exit(2);
  while (status == TUVIK_OK) {
    tuvik_out_buffer o;
    int last;
    if (in.pos == in.size) in.size = data->size - in.pos < piece ? data->size : in.pos + piece;
    last = in.size == data->size;
    o.dst = room;
    o.size = piece;
    o.pos = 0;
    status = cctx != NULL ? tuvik_cctx_compress_step(cctx, &o, &in, last)
                          : tuvik_dctx_decompress_step(dctx, &o, &in, last);
    if (o.pos != 0) {
      out->data = realloc(out->data, out->size + o.pos);
      if (out->data == NULL) exit(2);
      memcpy(out->data + out->size, room, o.pos);
      out->size += o.pos;
    }
  }
  *taken = in.pos - from;
  free(room);
  return status;
}

/* The step calls in pieces of 1, 7, 4096 bytes and whole give the bytes of
 * the buffer calls both ways; two streams back to back come apart at the
 * counts of input taken; the header shows from its first bytes. */
static void Steps(void) {
  Buffer data = ReadWholeFile(TUVIK_FIXTURES_DIR "/prose.txt");
  Buffer noise = NoiseBytes(3000);
  Buffer both, packed, restored;
  unsigned char *a = NULL, *b = NULL;
  size_t aSize = 0, bSize = 0, taken = 0, i;
  static const size_t pieces[] = {1, 7, 4096, 1 << 20};
  tuvik_cctx *cctx = tuvik_cctx_create();
  tuvik_dctx *dctx = tuvik_dctx_create();
  CHECK(cctx != NULL && dctx != NULL);
  CHECK_CODE(tuvik_compress_buffer(data.data, data.size, 5, &a, &aSize), TUVIK_OK);
  CHECK_CODE(tuvik_compress_buffer(noise.data, noise.size, 2, &b, &bSize), TUVIK_OK);
  for (i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    Buffer stream;
    stream.data = a;
    stream.size = aSize;
    CHECK_CODE(tuvik_cctx_start(cctx, data.size, 5), TUVIK_OK);
    CHECK_CODE(StepThrough(cctx, NULL, &data, 0, pieces[i], &packed, &taken), TUVIK_STREAM_END);
    CHECK(taken == data.size && SameBytes(packed.data, packed.size, a, aSize));
    CHECK_CODE(StepThrough(NULL, dctx, &stream, 0, pieces[i], &restored, &taken), TUVIK_STREAM_END);
    CHECK(taken == aSize && SameBytes(restored.data, restored.size, data.data, data.size));
    free(packed.data);
    free(restored.data);
  }
  /* Without tuvik_cctx_start, after the end: an invalid argument. */
  CHECK_CODE(StepThrough(cctx, NULL, &data, 0, 7, &packed, &taken), TUVIK_ERROR_INVALID_ARGUMENT);
  free(packed.data);

  both.size = aSize + bSize + 3;
  both.data = malloc(both.size);
  if (both.data == NULL) exit(2);
  memcpy(both.data, a, aSize);
  memcpy(both.data + aSize, b, bSize);
  memcpy(both.data + aSize + bSize, "end", 3);
  CHECK_CODE(StepThrough(NULL, dctx, &both, 0, 7, &restored, &taken), TUVIK_STREAM_END);
  CHECK(taken == aSize && SameBytes(restored.data, restored.size, data.data, data.size));
  free(restored.data);
  CHECK_CODE(StepThrough(NULL, dctx, &both, aSize, 7, &restored, &taken), TUVIK_STREAM_END);
  CHECK(taken == bSize && SameBytes(restored.data, restored.size, noise.data, noise.size));
  free(restored.data);

  for (i = 0; i <= 12; ++i) {
    int order = -1;
    unsigned long long announced = 1;
    size_t length = 1;
    int status = tuvik_read_header(a, i, &order, &announced, &length);
    /* magic, order 5 in one byte, 3247 in two */
    CHECK(status == (i < 7 ? TUVIK_NEED_INPUT : TUVIK_OK));
    CHECK(status != TUVIK_OK || (order == 5 && announced == data.size && length == 7));
  }
  CHECK_CODE(tuvik_read_header((const unsigned char *)"ZIP", 3, NULL, NULL, NULL),
             TUVIK_ERROR_NOT_TUVIK);

  {
    size_t bound = (size_t)tuvik_compress_bound(data.size, 5), got = 1;
    unsigned char *room = malloc(bound);
    if (room == NULL) exit(2);
    CHECK_CODE(tuvik_cctx_compress_into(cctx, data.data, data.size, 5, room, bound, &got), TUVIK_OK);
    CHECK(SameBytes(room, got, a, aSize));
    CHECK_CODE(tuvik_cctx_compress_into(cctx, data.data, data.size, 5, room, aSize - 1, &got),
               TUVIK_ERROR_BUFFER_TOO_SMALL);
    CHECK(got == 0);
    CHECK_CODE(tuvik_dctx_decompress_into(dctx, a, aSize, room, data.size - 1, &got),
               TUVIK_ERROR_BUFFER_TOO_SMALL);
    CHECK(got == 0 && tuvik_dctx_output_needed(dctx) == data.size);
    CHECK_CODE(tuvik_dctx_decompress_into(dctx, a, aSize, room, data.size, &got), TUVIK_OK);
    CHECK(SameBytes(room, got, data.data, data.size));
    free(room);
  }
  tuvik_free(a);
  tuvik_free(b);
  free(both.data);
  free(data.data);
  free(noise.data);
  tuvik_cctx_free(cctx);
  tuvik_dctx_free(dctx);
}

/* A memory refusal in a step call: raise the limit, call again, and the
 * stream goes on where it stopped. The first raise is too little: the call
 * after it is refused again at once, with the same need, taking and giving
 * nothing. */
static void MemoryLimitResumes(void) {
  Buffer data = NoiseBytes(200000);
  unsigned char *packed = NULL;
  unsigned char room[1000];
  unsigned char *restored = malloc(data.size);
  size_t packedSize = 0, got = 0;
  int status = TUVIK_OK, refusals = 0;
  unsigned long long limit = 20 << 20, shortOf = 0;
  size_t inBefore = 0;
  tuvik_dctx *dctx = tuvik_dctx_create();
  tuvik_in_buffer in;
  CHECK(dctx != NULL && restored != NULL);
  CHECK_CODE(tuvik_compress_buffer(data.data, data.size, 12, &packed, &packedSize), TUVIK_OK);
  CHECK_CODE(tuvik_dctx_set_limits(dctx, limit, 0), TUVIK_OK);
  in.src = packed;
  in.size = packedSize;
  in.pos = 0;
  while (status != TUVIK_STREAM_END && refusals < 100) {
    tuvik_out_buffer out;
    out.dst = room;
    out.size = sizeof room;
    out.pos = 0;
    inBefore = in.pos;
    status = tuvik_dctx_decompress_step(dctx, &out, &in, 1);
    if (got + out.pos > data.size) break;
    memcpy(restored + got, room, out.pos);
    got += out.pos;
    CHECK(status == TUVIK_ERROR_MEMORY_LIMIT || shortOf == 0);
    if (status == TUVIK_ERROR_MEMORY_LIMIT) {
      unsigned long long need = tuvik_dctx_memory_needed(dctx);
      CHECK(need > limit);
      ++refusals;
      if (shortOf != 0) {
        CHECK(need == shortOf && in.pos == inBefore && out.pos == 0);
        shortOf = 0;
      } else if (refusals == 1) {
        shortOf = need;
      }
      limit = shortOf != 0 ? limit + (need - limit) / 2 : need + need / 4;
      CHECK_CODE(tuvik_dctx_set_limits(dctx, limit, 0), TUVIK_OK);
    } else if (status != TUVIK_OK && status != TUVIK_STREAM_END) {
      CHECK_CODE(status, TUVIK_STREAM_END);
      break;
    }
  }
  CHECK(refusals >= 3 && shortOf == 0);
  CHECK(in.pos == packedSize && SameBytes(restored, got, data.data, data.size));
  tuvik_free(packed);
  free(restored);
  free(data.data);
  tuvik_dctx_free(dctx);
}

/* The bytes of a variable-length integer of the header: n bytes hold the
 * values below 128 + 128^2 + ... + 128^n. */
static unsigned long long VarintBytes(unsigned long long v) {
  unsigned long long n = 1, below = 128, span = 128;
  while (v >= below) {
    span *= 128;
    below += span;
    ++n;
  }
  return n;
}

/* tuvik_compress_bound against its derivation, part by part: a byte makes
 * at most order + 3 coder steps; a step at the coder's least probability
 * loses at most 16.006 bits, which two bytes and a 1024th of a byte a step
 * hold, and the coder's flush adds 1 + 5 bytes; the header is the four
 * magic bytes and the order and the size as variable-length integers (their
 * lengths read back from real streams where those are small enough to
 * make), the check four bytes. Random bytes fit a buffer of exactly the
 * bound. */
static void Bound(void) {
  static const int orders[] = {TUVIK_MIN_ORDER, TUVIK_DEFAULT_ORDER, 127, 128, TUVIK_MAX_ORDER};
  static const unsigned long long sizes[] = {0, 1, 127, 128, 16511, 16512, 100000, 1ULL << 40};
  tuvik_cctx *cctx = tuvik_cctx_create();
  size_t i, j;
  CHECK(cctx != NULL);
  for (i = 0; i < sizeof orders / sizeof orders[0]; ++i) {
    for (j = 0; j < sizeof sizes / sizeof sizes[0]; ++j) {
      const unsigned long long size = sizes[j];
      const unsigned long long steps = size * (unsigned long long)(orders[i] + 3);
      const unsigned long long header = 4 + VarintBytes((unsigned long long)orders[i]) + VarintBytes(size);
      const unsigned long long expected = 2 * steps + steps / 1024 + 1 + 5 + header + 4;
      const unsigned long long bound = tuvik_compress_bound(size, orders[i]);
      if (bound != expected) {
        fprintf(stderr, "tuvik_compress_bound(%llu, %d) = %llu, expected %llu\n", size, orders[i],
                bound, expected);
        ++failures;
      }
      if (orders[i] <= 128 && size <= 16512) {
        Buffer data = NoiseBytes((size_t)size);
        unsigned char *room = malloc((size_t)bound);
        size_t got = 0, length = 0;
        if (room == NULL) exit(2);
        CHECK_CODE(tuvik_cctx_compress_into(cctx, data.data, data.size, orders[i], room,
                                            (size_t)bound, &got),
                   TUVIK_OK);
        CHECK_CODE(tuvik_read_header(room, got, NULL, NULL, &length), TUVIK_OK);
        CHECK(length == header);
        free(room);
        free(data.data);
      }
    }
  }
  CHECK(tuvik_compress_bound(10, TUVIK_MIN_ORDER - 1) == 0);
  CHECK(tuvik_compress_bound(10, TUVIK_MAX_ORDER + 1) == 0);
  CHECK(tuvik_compress_bound(~0ULL / 4, TUVIK_DEFAULT_ORDER) == 0);
  tuvik_cctx_free(cctx);
}

/* Each case can run alone (its name as the argument), so that ctest runs
 * them side by side (tests/CMakeLists.txt adds one test a case); --list
 * prints the names, which CMake checks against its own list. */
static const struct {
  const char *name;
  void (*run)(void);
} kCases[] = {
    {"Version", Version},
    {"ErrorStrings", ErrorStrings},
    {"Fixture", Fixture},
    {"RoundTrips", RoundTrips},
    {"Limits", Limits},
    {"DamagedStreams", DamagedStreams},
    {"BadArguments", BadArguments},
    {"FailingCallbacks", FailingCallbacks},
    {"Steps", Steps},
    {"MemoryLimitResumes", MemoryLimitResumes},
    {"Bound", Bound},
};

int main(int argc, char **argv) {
  const size_t count = sizeof kCases / sizeof kCases[0];
  size_t i;
  int a;
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (i = 0; i < count; ++i) printf("%s\n", kCases[i].name);
    return 0;
  }
  if (argc == 1) {
    for (i = 0; i < count; ++i) kCases[i].run();
  }
  for (a = 1; a < argc; ++a) {
    for (i = 0; i < count && strcmp(argv[a], kCases[i].name) != 0; ++i) continue;
    if (i == count) {
      fprintf(stderr, "no case named %s\n", argv[a]);
      return 2;
    }
    kCases[i].run();
  }
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
