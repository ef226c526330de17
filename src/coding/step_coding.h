// The step calls: the coding loops run a piece at a time over a caller's
// buffers, as lzma_code and ZSTD_decompressStream run.
//
// The model cannot stop in the middle of a byte and go on later as a state
// machine would, so the loops run as they always do, on a stack of their
// own inside the stream (a coroutine: makecontext and swapcontext, no
// thread). They switch back to the caller only where the reader has handed
// out every input byte it was lent, where the writer has filled the room
// it was lent, and at the end. Everything else, the model's per-byte path
// included, is exactly the code of the callback calls.
//
// The reader is lent the caller's input where it lies (no copy ahead), so
// the position a call reports is exactly what the codec took: a stream's
// last byte is the last of its check, and a stream behind it is untouched.
// The writer puts its bytes straight into the caller's output.
//
// No exception crosses a switch: what the loops throw is caught where the
// coroutine starts and thrown again on the caller's side. A pause (the
// decoder waiting for a higher memory limit) makes the caller's call throw
// too, but leaves the loops suspended where they stood, to go on at the
// next call. Abandoning a
// stream part way resumes the coroutine once more, with an exception that
// unwinds it, so that everything on its stack is destroyed properly.
#ifndef TUVIK_CODING_STEP_CODING_H_
#define TUVIK_CODING_STEP_CODING_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "coding/byte_io.h"
#include "tuvik/tuvik.h"

namespace tuvik::coding {

// The caller's buffers of one step call; pos advances over what was used.
struct StepBuffers {
  const unsigned char* in = nullptr;
  std::size_t inSize = 0;
  std::size_t inPos = 0;
  unsigned char* out = nullptr;
  std::size_t outSize = 0;
  std::size_t outPos = 0;
  // The input ends with these bytes: a reader that wants more sees the end.
  bool lastInput = false;
};

class StepStream final : public Source, public Sink, public Lender {
 public:
  // `body` runs the loops over this stream (its Source and Sink) once.
  explicit StepStream(std::function<void(StepStream&)> body);
  ~StepStream() override;
  StepStream(const StepStream&) = delete;
  StepStream& operator=(const StepStream&) = delete;

  // Runs the loops until they need more input than `b` holds (or the
  // caller's end of input), more room than it has, or end. True at the
  // end; what the loops threw is thrown here, once, and ends the stream.
  bool Step(StepBuffers& b);
  bool Finished() const { return state_ == State::kFinished; }
  // True while the loops run, on their own stack: the only place Pause
  // may be called from.
  bool Running() const { return state_ == State::kRunning; }

  // From the loops' side: stops them where they stand, every lent byte
  // settled, and makes the caller's Step throw `error` instead of
  // returning; the stream is not ended, and the next Step goes on from
  // here, with that call's buffers. Throws the unwinding exception when the
  // stream is abandoned instead.
  void Pause(std::exception_ptr error);

  // Source and Sink, for code that reads or writes the stream without a
  // ByteReader or ByteWriter (the magic letters): exact, through the same
  // buffers.
  std::size_t Read(unsigned char* buffer, std::size_t n) override;
  void Write(const unsigned char* data, std::size_t n) override;

  // Lender.
  std::size_t LendInput(const unsigned char** data) override;
  std::size_t LendRoom(unsigned char** data) override;
  void Leave(ByteReader* reader) override;
  void Leave(ByteWriter* writer) override;

 private:
  enum class State { kNew, kSuspended, kRunning, kFinished };
  struct Coroutine;

  static void Entry(unsigned low, unsigned high);
  void Run() noexcept;
  // From the loops' side: hands control back to the caller, every lent byte
  // settled; throws the unwinding exception when the stream is abandoned.
  void Suspend();
  void SettleInput();
  void SettleOutput();
  void SwitchIn();

  std::function<void(StepStream&)> body_;
  std::unique_ptr<Coroutine> co_;
  State state_ = State::kNew;
  bool abandon_ = false;
  std::exception_ptr error_;
  std::exception_ptr paused_;  // what the Step that a Pause ended throws
  StepBuffers* b_ = nullptr;
  const unsigned char* lentIn_ = nullptr;  // where the reader's lent input starts
  unsigned char* lentOut_ = nullptr;       // where the writer's lent room starts
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_STEP_CODING_H_
