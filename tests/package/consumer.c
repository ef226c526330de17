/* Uses the installed library from C, as a C program or a binding through a
   foreign-function interface would: a round trip through the one-shot
   buffer calls, the error codes a caller branches on, and the version of
   the library found at run time against that of the header it was built
   with. Built with the flags `pkg-config --cflags --libs tuvik` gives. */
#include <tuvik/tuvik_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  static const char line[] = "the quick brown fox jumps over the lazy dog, line ";
  size_t size = 0;
  unsigned char *input = malloc(200 * (sizeof line + 4));
  unsigned char *packed = NULL, *restored = NULL, *damaged = NULL, *nothing = NULL;
  size_t packed_size = 0, restored_size = 0, nothing_size = 0;
  int status, i;

  if (input == NULL) return 2;
  for (i = 0; i < 200; ++i) {
    size += (size_t)sprintf((char *)input + size, "%s%d\n", line, i % 17);
  }

  status = tuvik_compress_buffer(input, size, 6, &packed, &packed_size);
  check(status == TUVIK_OK, "tuvik_compress_buffer succeeds");
  if (status != 0) fprintf(stderr, "  %s\n", tuvik_error_string(status));
  check(packed != NULL && packed_size > 4 && memcmp(packed, "ZIZ", 3) == 0,
        "the compressed data starts with the magic letters");
  check(packed_size < size / 4, "repetitive text compresses well");

  status = tuvik_decompress_buffer(packed, packed_size, 0, 0, &restored, &restored_size);
  check(status == TUVIK_OK, "tuvik_decompress_buffer succeeds");
  check(restored != NULL && restored_size == size && memcmp(restored, input, size) == 0,
        "buffer round trip");
  tuvik_free(restored);
  restored = NULL;

  /* A limit on the output below what the stream holds fails, with a code of
     its own and a message, and hands back no buffer. */
  status = tuvik_decompress_buffer(packed, packed_size, 0, size - 1, &restored, &restored_size);
  check(status == TUVIK_ERROR_OUTPUT_LIMIT, "an output limit below the stream's size fails");
  check(restored == NULL, "a failed call hands back no buffer");
  check(tuvik_error_string(status) != NULL && tuvik_error_string(status)[0] != '\0',
        "the limit's error has a message");

  /* The last byte is part of the check: flipping it is corrupt data. */
  damaged = malloc(packed_size);
  if (damaged == NULL) return 2;
  memcpy(damaged, packed, packed_size);
  damaged[packed_size - 1] ^= 0x01;
  {
    int corrupt = tuvik_decompress_buffer(damaged, packed_size, 0, 0, &restored, &restored_size);
    check(corrupt == TUVIK_ERROR_CORRUPT_DATA, "a damaged check is corrupt data");
    check(restored == NULL, "a failed call hands back no buffer");
    fprintf(stderr, "damaged: %s; limit: %s\n", tuvik_error_string(corrupt),
            tuvik_error_string(status));
  }

  check(tuvik_decompress_buffer(input, 16, 0, 0, &nothing, &nothing_size) == TUVIK_ERROR_NOT_TUVIK,
        "data without the magic letters is not Tuvik data");
  check(tuvik_compress_buffer(input, size, TUVIK_MIN_ORDER - 1, &nothing, &nothing_size) ==
            TUVIK_ERROR_INVALID_ARGUMENT,
        "an order below the smallest is an invalid argument");
  check(nothing == NULL, "failed calls hand back no buffer");
  check(tuvik_error_string(TUVIK_OK) != NULL, "success has a message too");

  /* Step by step, seven bytes at a time, back to the same bytes; the
     header is known from its first bytes. */
  {
    unsigned char room[7];
    unsigned char *again = malloc(size);
    size_t got = 0;
    int order = 0;
    unsigned long long announced = 0;
    tuvik_dctx *dctx = tuvik_dctx_create();
    tuvik_in_buffer in;
    tuvik_out_buffer out;
    if (again == NULL || dctx == NULL) return 2;
    check(tuvik_read_header(packed, 5, &order, &announced, NULL) == TUVIK_NEED_INPUT,
          "five bytes are not yet the header");
    check(tuvik_read_header(packed, packed_size, &order, &announced, NULL) == TUVIK_OK &&
              order == 6 && announced == size,
          "the header tells order and size");
    in.src = packed;
    in.size = 0;
    in.pos = 0;
    status = TUVIK_OK;
    while (status == TUVIK_OK) {
      if (in.pos == in.size) in.size = in.pos + 7 < packed_size ? in.pos + 7 : packed_size;
      out.dst = room;
      out.size = sizeof room;
      out.pos = 0;
      status = tuvik_dctx_decompress_step(dctx, &out, &in, in.size == packed_size);
      if (got + out.pos > size) break;
      memcpy(again + got, room, out.pos);
      got += out.pos;
    }
    check(status == TUVIK_STREAM_END && in.pos == packed_size && got == size &&
              memcmp(again, input, size) == 0,
          "step round trip in pieces of seven bytes");
    check(tuvik_compress_bound(size, 6) >= packed_size, "the bound holds the stream");
    tuvik_dctx_free(dctx);
    free(again);
  }

  /* The library the loader found is the one the header describes. */
  check(tuvik_version_number() == TUVIK_VERSION_NUMBER, "library and header versions agree");
  check(strcmp(tuvik_version_string(), TUVIK_VERSION_STRING) == 0, "library and header version strings agree");
  fprintf(stderr, "version %s (%u)\n", tuvik_version_string(), tuvik_version_number());

  tuvik_free(packed);
  free(damaged);
  free(input);
  if (failures == 0) fprintf(stderr, "C consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
