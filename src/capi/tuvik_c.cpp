// The C interface over the public C++ one. Every call runs its work inside
// one boundary (Run) that turns each exception into an error code and the
// context's details, so nothing of C++ leaves: the codec's Error, a
// callback's failure, std::bad_alloc, anything else. The details are kept
// in fixed storage, so that recording a failure can never fail in turn.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tuvik/tuvik.h"
#include "tuvik/tuvik_c.h"

namespace {

// What a context remembers of its last call.
struct Failure {
  // Holds at most 255 characters and the terminator. The initializers here are the empty state
  // that Clear() goes back to, so a new field needs one too.
  char message[256] = "";
  int callbackCode = 0;
  unsigned long long memoryNeeded = 0;
  unsigned long long outputNeeded = 0;

  // Overwrites every field at once, so a code or an amount left by an earlier call can't be taken
  // for one of the current call.
  void Clear() { *this = Failure(); }
  // The text is passed as an argument to "%s", not as the format, so a percent sign in it is
  // copied as it stands. Longer text is cut and still terminated.
  void SetMessage(const char* text) { std::snprintf(message, sizeof message, "%s", text); }
};

// A callback's nonzero code, or a C++ exception it let out, on its way to
// the boundary (the codec passes its Source's and Sink's exceptions
// through unchanged).
struct CallbackFailed {
  // The callback's own value, nonzero because the adapters throw this only after comparing it with
  // 0.
  int code;
};
// Carries nothing: what the callback threw is dropped, and the caller learns only that it
// happened.
struct CallbackThrew {};
// A read callback that claims more bytes than it was asked for.
struct ReadOverrun {};

constexpr const char* kNullArgument = "Invalid argument: a required pointer is null";
constexpr const char* kSizeTooLarge =
    "Invalid argument: input size above the largest signed 64-bit value";
constexpr const char* kThreadsArgument =
    "Invalid argument: threads other than TUVIK_THREADS_AUTO, _ONE or _TWO";
constexpr const char* kReadOverrun =
    "Invalid argument: the read callback gave more bytes than asked";

// Translates the C++ kinds into the C codes. The mapping isn't one to one: kLimitExceeded splits
// into two codes, and kIo shares TUVIK_ERROR_CALLBACK with the callback exceptions. After a kIo
// error the callback code stays 0, since Run sets it only for CallbackFailed.
int CodeOf(const tuvik::Error& e) {
  switch (e.kind()) {
    case tuvik::ErrorKind::kCorruptData: return TUVIK_ERROR_CORRUPT_DATA;
    case tuvik::ErrorKind::kNotTuvik: return TUVIK_ERROR_NOT_TUVIK;
    case tuvik::ErrorKind::kIo: return TUVIK_ERROR_CALLBACK;
    case tuvik::ErrorKind::kInputChanged: return TUVIK_ERROR_INPUT_CHANGED;
    case tuvik::ErrorKind::kOutOfMemory: return TUVIK_ERROR_OUT_OF_MEMORY;
    case tuvik::ErrorKind::kTooLarge: return TUVIK_ERROR_TOO_LARGE;
    case tuvik::ErrorKind::kInternal: return TUVIK_ERROR_INTERNAL;
    case tuvik::ErrorKind::kLimitExceeded:
      // The C++ side has one kind for both limits. A nonzero needed output means that the output
      // limit was hit; otherwise it is taken as the memory limit.
      return e.neededOutput() != 0 ? TUVIK_ERROR_OUTPUT_LIMIT : TUVIK_ERROR_MEMORY_LIMIT;
    case tuvik::ErrorKind::kInvalidArgument: return TUVIK_ERROR_INVALID_ARGUMENT;
    case tuvik::ErrorKind::kBufferTooSmall: return TUVIK_ERROR_BUFFER_TOO_SMALL;
  }
  // Reached only by a kind that no case above names, so a kind added later turns into an internal
  // error until it gets a case.
  return TUVIK_ERROR_INTERNAL;
}

// The codec's text, except where its kind says more than its words: a
// damaged stream that steers the model into a state no intact one reaches
// is reported by the command as the model's own internal error, but to a
// program it is corrupt data, and its message says so.
void SetErrorMessage(Failure& f, int code, const char* text) {
  // An array and not a pointer, so that sizeof counts the characters: 17 with the terminator,
  // hence a prefix length of 16.
  constexpr char kInternalPrefix[] = "Internal error: ";
  constexpr std::size_t kPrefixLength = sizeof kInternalPrefix - 1;
  // For example, "Internal error: bad state" under the corrupt data code becomes "Corrupt data:
  // bad state". Under any other code, or without the prefix, the text is kept as it is.
  if (code == TUVIK_ERROR_CORRUPT_DATA && std::strncmp(text, kInternalPrefix, kPrefixLength) == 0) {
    std::snprintf(f.message, sizeof f.message, "Corrupt data: %s", text + kPrefixLength);
  } else {
    f.SetMessage(text);
  }
}

// Runs `body`, which returns TUVIK_OK or an error code of its own; details
// go to `failure` when there is a context to hold them.
template <class Body>
int Run(Failure* failure, Body body) noexcept {
  // Stands in when there is no context, so `body` and the handlers can record details without a
  // null test. It goes away on return, and the caller then has the code alone.
  Failure local;
  Failure& f = failure != nullptr ? *failure : local;
  // Done before `body` runs, so the details always belong to the latest call and a successful one
  // leaves none of the previous failure behind.
  f.Clear();
  int code = TUVIK_OK;
  try {
    code = body(f);
  } catch (const CallbackFailed& e) {
    code = TUVIK_ERROR_CALLBACK;
    f.callbackCode = e.code;
    std::snprintf(f.message, sizeof f.message, "A callback failed with code %d", e.code);
  } catch (const CallbackThrew&) {
    code = TUVIK_ERROR_CALLBACK;
    f.SetMessage("A callback let an exception out");
  } catch (const ReadOverrun&) {
    code = TUVIK_ERROR_INVALID_ARGUMENT;
    f.SetMessage(kReadOverrun);
  } catch (const tuvik::Error& e) {
    code = CodeOf(e);
    // Copied for every kind of Error, not just the limit ones. On the other paths both amounts
    // keep the 0 that Clear() gave them.
    f.memoryNeeded = e.neededMemory();
    f.outputNeeded = e.neededOutput();
    SetErrorMessage(f, code, e.what());
  } catch (const std::bad_alloc&) {
    code = TUVIK_ERROR_OUT_OF_MEMORY;
    // Both the standard text and its destination exist already, so reporting a lack of memory
    // needs no allocation.
    f.SetMessage(tuvik_error_string(code));
  } catch (...) {
    code = TUVIK_ERROR_INTERNAL;
    f.SetMessage(tuvik_error_string(code));
  }
  // Gives a failure that came without words, such as a code returned by `body` with no message
  // set, the standard text for its code. Codes of 0 or below are not failures here and keep an
  // empty message.
  if (code > 0 && f.message[0] == '\0') f.SetMessage(tuvik_error_string(code));
  return code;
}

// Collects the output in memory from malloc, handed to the caller whole.
class MallocSink : public tuvik::Sink {
 public:
  MallocSink() = default;
  // The sink owns data_; a copy would free the same block a second time.
  MallocSink(const MallocSink&) = delete;
  MallocSink& operator=(const MallocSink&) = delete;
  // Frees a partial output when the codec throws before Release(). After Release() the pointer is
  // null, and free() then does nothing.
  ~MallocSink() override { std::free(data_); }

  // Grows the buffer to exactly `n` bytes and never shrinks it. With data_ still null, realloc
  // acts as malloc. If it fails, the old block remains valid and stays in data_, so the destructor
  // still frees it.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(p);
    capacity_ = n;
  }

  void Write(const unsigned char* data, std::size_t n) override {
    // size_ never exceeds capacity_, so this subtraction can't wrap, whereas size_ + n could.
    if (n > capacity_ - size_) {
      // Must come before the sums below: a wrapped size_ + n would reserve too little for the
      // copy.
      if (n > SIZE_MAX - size_) throw std::bad_alloc();
      // Doubling keeps the number of reallocations low over many small writes. With capacity 4096,
      // 4000 bytes held and 200 more to add, it grows to 8192; with 10000 more, doubling isn't
      // enough and it grows to 14000. A first write of 10 bytes gets 4096.
      std::size_t grown = capacity_ < SIZE_MAX / 2 ? capacity_ * 2 : SIZE_MAX;
      if (grown < size_ + n) grown = size_ + n;
      if (grown < 4096) grown = 4096;
      Reserve(grown);
    }
    std::memcpy(data_ + size_, data, n);
    size_ += n;
  }

  // Gives the buffer away, fitted to its bytes and never null.
  void Release(unsigned char** dst, std::size_t* dstSize) {
    // An empty output gets a block too, so that success always means a non-null pointer. This can
    // throw, which is why it comes before the caller's pointers are touched.
    Reserve(1);
    // Size 0 is left out because realloc to zero bytes may free the block. If fitting fails, the
    // larger block is still valid and is handed over instead.
    if (size_ != 0 && size_ < capacity_) {
      void* p = std::realloc(data_, size_);
      if (p != nullptr) data_ = static_cast<unsigned char*>(p);
    }
    *dst = data_;
    *dstSize = size_;
    // From here the block is the caller's, to be freed with tuvik_free(). Without this reset the
    // destructor would free it under the caller.
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Makes a C read callback a Source. The returned code is judged before the count, so a failing
// callback need not set `got`; one that succeeds without setting it is taken to have given 0
// bytes.
class CallbackSource : public tuvik::Source {
 public:
  CallbackSource(tuvik_read_fn read, void* user) : read_(read), user_(user) {}
  std::size_t Read(unsigned char* buffer, std::size_t n) override {
    std::size_t got = 0;
    int code = 0;
    try {
      code = read_(user_, buffer, n, &got);
    } catch (...) {
      // Renamed here so that Run can tell it from the library's own failures: a std::bad_alloc
      // from the callback would otherwise be reported as the library running out of memory.
      throw CallbackThrew();
    }
    if (code != 0) throw CallbackFailed{code};
    // Stops a false count before the codec takes it for that many valid bytes in a buffer of `n`.
    if (got > n) throw ReadOverrun();
    return got;
  }

 private:
  tuvik_read_fn read_;
  void* user_;
};

// Makes a C write callback a Sink. The callback has no way to report a partial write: returning 0
// means that it took all `n` bytes.
class CallbackSink : public tuvik::Sink {
 public:
  CallbackSink(tuvik_write_fn write, void* user) : write_(write), user_(user) {}
  void Write(const unsigned char* data, std::size_t n) override {
    int code = 0;
    try {
      code = write_(user_, data, n);
    } catch (...) {
      throw CallbackThrew();
    }
    if (code != 0) throw CallbackFailed{code};
  }

 private:
  tuvik_write_fn write_;
  void* user_;
};

// In the C interface 0 means no limit, so a limit of zero bytes can't be asked for.
std::uint64_t LimitOf(unsigned long long value) {
  return value == 0 ? tuvik::kNoLimit : static_cast<std::uint64_t>(value);
}

// Checks the arguments of a buffer call and empties its results.
bool BufferArguments(const unsigned char* src, std::size_t size, unsigned char** dst,
                     std::size_t* dstSize, Failure& f) {
  // Each result is emptied before any check, so it holds null or 0 on every failure, even when the
  // other pointer is the one that is missing.
  if (dst != nullptr) *dst = nullptr;
  if (dstSize != nullptr) *dstSize = 0;
  // A null `src` is accepted together with size 0, as an empty input.
  if (dst == nullptr || dstSize == nullptr || (src == nullptr && size != 0)) {
    f.SetMessage(kNullArgument);
    return false;
  }
  return true;
}

// Checks the callbacks of a stream call.
bool StreamArguments(tuvik_read_fn read, tuvik_write_fn write, Failure& f) {
  // `user` isn't checked: it is only handed on to the callbacks and may be null.
  if (read != nullptr && write != nullptr) return true;
  f.SetMessage(kNullArgument);
  return false;
}

// Collects the output in a MallocSink and gives it away as the last step. If the codec throws, the
// sink frees what it holds, and the caller's results stay as BufferArguments emptied them.
int CompressBuffer(tuvik::Compressor& codec, const unsigned char* src, std::size_t size,
                   int order, unsigned char** dst, std::size_t* dstSize, Failure& f) {
  if (!BufferArguments(src, size, dst, dstSize, f)) return TUVIK_ERROR_INVALID_ARGUMENT;
  MallocSink out;
  codec.Compress(src, size, out, order);
  out.Release(dst, dstSize);
  return TUVIK_OK;
}

int DecompressBuffer(tuvik::Decompressor& codec, const unsigned char* src, std::size_t size,
                     unsigned char** dst, std::size_t* dstSize, Failure& f) {
  if (!BufferArguments(src, size, dst, dstSize, f)) return TUVIK_ERROR_INVALID_ARGUMENT;
  // A broken header fails here as the decoder would fail on it.
  const tuvik::StreamHeader header = tuvik::ReadStreamHeader(src, size);
  MallocSink out;
  // Takes room for the announced size up front, as far as OutputToReserve allows under the codec's
  // limits, which saves growing in steps. It is only a start: Write() still grows the buffer when
  // more arrives.
  out.Reserve(tuvik::OutputToReserve(static_cast<std::uint64_t>(header.size), codec.Limits()));
  codec.Decompress(src, size, out);
  out.Release(dst, dstSize);
  return TUVIK_OK;
}

// Checks the arguments of a call into the caller's buffer and empties its
// result.
bool IntoArguments(const unsigned char* src, std::size_t size, const unsigned char* dst,
                   std::size_t capacity, std::size_t* dstSize, Failure& f) {
  if (dstSize != nullptr) *dstSize = 0;
  // A null `dst` is accepted with capacity 0, just as a null `src` is with size 0.
  if (dstSize == nullptr || (src == nullptr && size != 0) || (dst == nullptr && capacity != 0)) {
    f.SetMessage(kNullArgument);
    return false;
  }
  return true;
}

// The C buffers of a step call as the C++ ones, and back.
tuvik::InBuffer InOf(const tuvik_in_buffer& in) { return tuvik::InBuffer{in.src, in.size, in.pos}; }
tuvik::OutBuffer OutOf(const tuvik_out_buffer& out) {
  return tuvik::OutBuffer{out.dst, out.size, out.pos};
}

// Runs a step call, with the positions it reached stored back whatever the
// outcome.
template <class Call>
int StepCall(tuvik_out_buffer* out, tuvik_in_buffer* in, Failure& f, Call call) {
  // Checked before the buffers are read, so on this path neither position changes.
  if (out == nullptr || in == nullptr) {
    f.SetMessage(kNullArgument);
    return TUVIK_ERROR_INVALID_ARGUMENT;
  }
  // The codec advances these C++ copies, not the caller's structs; the positions have to be copied
  // back on both ways out.
  tuvik::InBuffer i = InOf(*in);
  tuvik::OutBuffer o = OutOf(*out);
  bool done = false;
  try {
    done = call(i, o);
  } catch (...) {
    // Without this, a caller would not see the bytes consumed and produced before the failure. The
    // exception then goes on unchanged for Run to translate.
    in->pos = i.pos;
    out->pos = o.pos;
    throw;
  }
  in->pos = i.pos;
  out->pos = o.pos;
  return done ? TUVIK_STREAM_END : TUVIK_OK;
}

}  // namespace

// Keeps the codec and the details of its last call together, so settings and a started stream last
// from one call to the next. The entry points change both without a lock, so one context must not
// be used by two threads at once.
struct tuvik_cctx {
  tuvik::Compressor codec;
  Failure failure;
};

struct tuvik_dctx {
  tuvik::Decompressor codec;
  Failure failure;
};

extern "C" {

// Compiled into the library, so it gives the linked version even if the caller was built with
// another header. 0.11.0 gives 0 * 10000 + 11 * 100 + 0 = 1100.
unsigned tuvik_version_number(void) { return TUVIK_VERSION_NUMBER; }

const char* tuvik_version_string(void) { return TUVIK_VERSION_STRING; }

// Returns string literals, never null and not to be freed. Run uses these same texts when a
// failure has no message of its own.
const char* tuvik_error_string(int code) {
  switch (code) {
    case TUVIK_OK: return "No error";
    case TUVIK_ERROR_CORRUPT_DATA: return "Corrupt data";
    case TUVIK_ERROR_NOT_TUVIK: return "Not a Tuvik stream of this format version";
    case TUVIK_ERROR_CALLBACK: return "A read or write callback failed";
    case TUVIK_ERROR_INPUT_CHANGED: return "Input ended before the size given";
    case TUVIK_ERROR_OUT_OF_MEMORY: return "Out of memory";
    case TUVIK_ERROR_TOO_LARGE: return "Allocation/request is too large";
    case TUVIK_ERROR_INTERNAL: return "Internal error";
    case TUVIK_ERROR_MEMORY_LIMIT: return "Memory limit exceeded";
    case TUVIK_ERROR_OUTPUT_LIMIT: return "Output limit exceeded";
    case TUVIK_ERROR_INVALID_ARGUMENT: return "Invalid argument";
    case TUVIK_ERROR_BUFFER_TOO_SMALL: return "Output buffer too small";
    case TUVIK_STREAM_END: return "End of stream";
    case TUVIK_NEED_INPUT: return "More input needed";
    default: return "Unknown error";
  }
}

// Pairs with the malloc family that MallocSink uses, so the block is released by the same C
// runtime that made it. Null is allowed.
void tuvik_free(void* p) { std::free(p); }

// Each result pointer is optional. The results are zeroed first and filled only once the header
// has been read, so they stay 0 both on an error and on TUVIK_NEED_INPUT. There is no context, so
// only the code comes back.
int tuvik_read_header(const unsigned char* src, size_t size, int* order,
                      unsigned long long* stream_size, size_t* header_size) {
  if (order != nullptr) *order = 0;
  if (stream_size != nullptr) *stream_size = 0;
  if (header_size != nullptr) *header_size = 0;
  return Run(nullptr, [&](Failure&) {
    if (src == nullptr && size != 0) return TUVIK_ERROR_INVALID_ARGUMENT;
    tuvik::StreamHeader header;
    if (!tuvik::TryReadStreamHeader(src, size, header)) return TUVIK_NEED_INPUT;
    if (order != nullptr) *order = header.order;
    if (stream_size != nullptr) *stream_size = static_cast<unsigned long long>(header.size);
    if (header_size != nullptr) *header_size = header.length;
    return TUVIK_OK;
  });
}

unsigned long long tuvik_compress_bound(unsigned long long size, int order) {
  return tuvik::CompressBound(size, order);
}

// Builds a codec for this one call and drops it afterwards, along with the failure's details. A
// context keeps both.
int tuvik_compress_buffer(const unsigned char* src, size_t size, int order, unsigned char** dst,
                          size_t* dst_size) {
  return Run(nullptr, [&](Failure& f) {
    tuvik::Compressor codec;
    return CompressBuffer(codec, src, size, order, dst, dst_size, f);
  });
}

int tuvik_decompress_buffer(const unsigned char* src, size_t size, unsigned long long max_memory,
                            unsigned long long max_output, unsigned char** dst,
                            size_t* dst_size) {
  return Run(nullptr, [&](Failure& f) {
    tuvik::Decompressor codec(tuvik::DecodeLimits()
                                  .SetMaxMemory(LimitOf(max_memory))
                                  .SetMaxOutput(LimitOf(max_output)));
    return DecompressBuffer(codec, src, size, dst, dst_size, f);
  });
}

tuvik_cctx* tuvik_cctx_create(void) {
  try {
    // Creation has no code to return, so any exception, from the allocation or from the codec's
    // constructor, becomes null.
    return new tuvik_cctx();
  } catch (...) {
    return nullptr;
  }
}

void tuvik_cctx_free(tuvik_cctx* cctx) { delete cctx; }

int tuvik_cctx_compress_buffer(tuvik_cctx* cctx, const unsigned char* src, size_t size,
                               int order, unsigned char** dst, size_t* dst_size) {
  // Has to be handled before Run, which is given the address of a member of the context. The
  // results are emptied here because BufferArguments is never reached.
  if (cctx == nullptr) {
    if (dst != nullptr) *dst = nullptr;
    if (dst_size != nullptr) *dst_size = 0;
    return TUVIK_ERROR_INVALID_ARGUMENT;
  }
  return Run(&cctx->failure, [&](Failure& f) {
    return CompressBuffer(cctx->codec, src, size, order, dst, dst_size, f);
  });
}

int tuvik_cctx_compress_stream(tuvik_cctx* cctx, tuvik_read_fn read, tuvik_write_fn write,
                               void* user, unsigned long long size, int order) {
  if (cctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&cctx->failure, [&](Failure& f) {
    if (!StreamArguments(read, write, f)) return TUVIK_ERROR_INVALID_ARGUMENT;
    // Checked before the cast to a signed type: 2^63 would otherwise turn into a negative size.
    if (size > static_cast<unsigned long long>(INT64_MAX)) {
      f.SetMessage(kSizeTooLarge);
      return TUVIK_ERROR_INVALID_ARGUMENT;
    }
    CallbackSource in(read, user);
    CallbackSink out(write, user);
    cctx->codec.Compress(in, static_cast<std::int64_t>(size), out, order);
    return TUVIK_OK;
  });
}

// Writes straight into the caller's memory, with no sink between. *dst_size is assigned only when
// the codec returns, so after an exception it keeps the 0 set by IntoArguments.
int tuvik_cctx_compress_into(tuvik_cctx* cctx, const unsigned char* src, size_t size, int order,
                             unsigned char* dst, size_t dst_capacity, size_t* dst_size) {
  if (cctx == nullptr) {
    if (dst_size != nullptr) *dst_size = 0;
    return TUVIK_ERROR_INVALID_ARGUMENT;
  }
  return Run(&cctx->failure, [&](Failure& f) {
    if (!IntoArguments(src, size, dst, dst_capacity, dst_size, f)) {
      return TUVIK_ERROR_INVALID_ARGUMENT;
    }
    *dst_size = cctx->codec.CompressInto(src, size, dst, dst_capacity, order);
    return TUVIK_OK;
  });
}

int tuvik_cctx_set_threads(tuvik_cctx* cctx, int threads) {
  if (cctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&cctx->failure, [&](Failure& f) {
    switch (threads) {
      case TUVIK_THREADS_AUTO: cctx->codec.SetThreads(tuvik::Threads::kAuto); break;
      case TUVIK_THREADS_ONE: cctx->codec.SetThreads(tuvik::Threads::kOne); break;
      case TUVIK_THREADS_TWO: cctx->codec.SetThreads(tuvik::Threads::kTwo); break;
      // An unknown value is refused without touching the codec, so the earlier setting stays in
      // force.
      default: f.SetMessage(kThreadsArgument); return TUVIK_ERROR_INVALID_ARGUMENT;
    }
    return TUVIK_OK;
  });
}

// Gives the size and the order for the stream that tuvik_cctx_compress_step then works on, as the
// step call itself takes neither.
int tuvik_cctx_start(tuvik_cctx* cctx, unsigned long long size, int order) {
  if (cctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&cctx->failure, [&](Failure& f) {
    if (size > static_cast<unsigned long long>(INT64_MAX)) {
      f.SetMessage(kSizeTooLarge);
      return TUVIK_ERROR_INVALID_ARGUMENT;
    }
    cctx->codec.StartStream(static_cast<std::int64_t>(size), order);
    return TUVIK_OK;
  });
}

// Returns TUVIK_STREAM_END once the codec reports that it is done and TUVIK_OK while there is more
// to do; any nonzero `last_input` counts as true.
int tuvik_cctx_compress_step(tuvik_cctx* cctx, tuvik_out_buffer* out, tuvik_in_buffer* in,
                             int last_input) {
  if (cctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&cctx->failure, [&](Failure& f) {
    return StepCall(out, in, f, [&](tuvik::InBuffer& i, tuvik::OutBuffer& o) {
      return cctx->codec.CompressStep(i, o, last_input != 0);
    });
  });
}

// Points into the context: the text is overwritten by the next call that goes through Run and is
// gone once the context is freed. Copy it to keep it longer.
const char* tuvik_cctx_error_message(const tuvik_cctx* cctx) {
  return cctx != nullptr ? cctx->failure.message : "";
}

// Nonzero only when a callback returned a code. It stays 0 when the callback threw, although the
// call gives TUVIK_ERROR_CALLBACK in both cases.
int tuvik_cctx_callback_code(const tuvik_cctx* cctx) {
  return cctx != nullptr ? cctx->failure.callbackCode : 0;
}

tuvik_dctx* tuvik_dctx_create(void) {
  try {
    return new tuvik_dctx();
  } catch (...) {
    return nullptr;
  }
}

void tuvik_dctx_free(tuvik_dctx* dctx) { delete dctx; }

// Builds the limits afresh, so both are replaced each time: passing 0 for one lifts a limit set
// earlier. Run also clears the last failure, so read the needed amounts before this call or as its
// arguments.
int tuvik_dctx_set_limits(tuvik_dctx* dctx, unsigned long long max_memory,
                          unsigned long long max_output) {
  if (dctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&dctx->failure, [&](Failure&) {
    dctx->codec.SetLimits(
        tuvik::DecodeLimits().SetMaxMemory(LimitOf(max_memory)).SetMaxOutput(LimitOf(max_output)));
    return TUVIK_OK;
  });
}

int tuvik_dctx_decompress_buffer(tuvik_dctx* dctx, const unsigned char* src, size_t size,
                                 unsigned char** dst, size_t* dst_size) {
  if (dctx == nullptr) {
    if (dst != nullptr) *dst = nullptr;
    if (dst_size != nullptr) *dst_size = 0;
    return TUVIK_ERROR_INVALID_ARGUMENT;
  }
  return Run(&dctx->failure, [&](Failure& f) {
    return DecompressBuffer(dctx->codec, src, size, dst, dst_size, f);
  });
}

// Unlike tuvik_dctx_decompress_buffer, allocates no output block: the result goes into `dst`, and
// there is nothing for tuvik_free() to release.
int tuvik_dctx_decompress_into(tuvik_dctx* dctx, const unsigned char* src, size_t size,
                               unsigned char* dst, size_t dst_capacity, size_t* dst_size) {
  if (dctx == nullptr) {
    if (dst_size != nullptr) *dst_size = 0;
    return TUVIK_ERROR_INVALID_ARGUMENT;
  }
  return Run(&dctx->failure, [&](Failure& f) {
    if (!IntoArguments(src, size, dst, dst_capacity, dst_size, f)) {
      return TUVIK_ERROR_INVALID_ARGUMENT;
    }
    *dst_size = dctx->codec.DecompressInto(src, size, dst, dst_capacity);
    return TUVIK_OK;
  });
}

int tuvik_dctx_decompress_step(tuvik_dctx* dctx, tuvik_out_buffer* out, tuvik_in_buffer* in,
                               int last_input) {
  if (dctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&dctx->failure, [&](Failure& f) {
    return StepCall(out, in, f, [&](tuvik::InBuffer& i, tuvik::OutBuffer& o) {
      return dctx->codec.DecompressStep(i, o, last_input != 0);
    });
  });
}

// Clears the recorded failure as well, because it goes through Run; read the message and the
// needed amounts first.
int tuvik_dctx_reset(tuvik_dctx* dctx) {
  if (dctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&dctx->failure, [&](Failure&) {
    dctx->codec.ResetStream();
    return TUVIK_OK;
  });
}

int tuvik_dctx_decompress_stream(tuvik_dctx* dctx, tuvik_read_fn read, tuvik_write_fn write,
                                 void* user) {
  if (dctx == nullptr) return TUVIK_ERROR_INVALID_ARGUMENT;
  return Run(&dctx->failure, [&](Failure& f) {
    if (!StreamArguments(read, write, f)) return TUVIK_ERROR_INVALID_ARGUMENT;
    CallbackSource in(read, user);
    CallbackSink out(write, user);
    dctx->codec.Decompress(in, out);
    return TUVIK_OK;
  });
}

// Taken from the Error that ended the last call; 0 when that call succeeded, failed in another way
// or had no amount to give.
unsigned long long tuvik_dctx_memory_needed(const tuvik_dctx* dctx) {
  return dctx != nullptr ? dctx->failure.memoryNeeded : 0;
}

// Always nonzero after TUVIK_ERROR_OUTPUT_LIMIT, since CodeOf chooses that code by this very
// amount.
unsigned long long tuvik_dctx_output_needed(const tuvik_dctx* dctx) {
  return dctx != nullptr ? dctx->failure.outputNeeded : 0;
}

// Has the same lifetime as the compressor's message: valid until the next call on this context or
// until it is freed.
const char* tuvik_dctx_error_message(const tuvik_dctx* dctx) {
  return dctx != nullptr ? dctx->failure.message : "";
}

int tuvik_dctx_callback_code(const tuvik_dctx* dctx) {
  return dctx != nullptr ? dctx->failure.callbackCode : 0;
}

}  // extern "C"
