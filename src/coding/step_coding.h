// The step calls: the coding loops run a piece at a time over a caller's
// buffers, as lzma_code and ZSTD_decompressStream run.
//
// The model cannot stop in the middle of a byte and go on later as a state
// machine would, so the loops run as they always do, on a stack of their
// own (a fiber of Boost.Context: a switch is a few saved registers, with no
// system call and no signal mask saved or restored, so the caller's mask is
// the one in force inside a step call; no thread). They switch back to the
// caller only where the reader has handed out every input byte it was lent,
// where the writer has filled the room it was lent, and at the end.
// Everything else, the model's per-byte path included, is exactly the code
// of the callback calls.
//
// The stack belongs to the context (StepStack), not to a stream: it is
// mapped at its first stream and serves every later one, so that a stream
// costs no system call at all.
//
// The reader is lent the caller's input where it lies (the decoder's with
// no copy ahead), so the position a call reports is exactly what the codec
// took: a stream's last byte is the last of its check, and a stream behind
// it is untouched. The writer puts its bytes straight into the caller's
// output where that has room.
//
// A switch costs about as much as the loops spend on a few bytes, so a
// caller that steps with a few bytes at a time would pay one or two per
// byte. Two windows of the stream's own keep that down where no exactness
// is lost:
// - Room below kSmallRoom: the writer is lent the output window instead,
//   and the calls after it hand its bytes on to the caller's room without
//   switching, until it is empty. It never holds a byte back from room the
//   caller gave: a call returns with the window empty or the caller's room
//   full, and a pause, the end or a failure reaches the caller only after
//   the bytes before it, as it would without the window.
// - Input taken ahead (only where the caller says how much it may be, as
//   the encoder does, which knows its stream's exact size): a piece below
//   kSmallRoom is copied into the input window and taken, and the loops run
//   only once it is full, holds all that is left, or the caller says the
//   input ends. The decoder takes nothing ahead: it must stop exactly at
//   its stream's last byte.
//
// No exception crosses a switch: what the loops throw is caught where the
// fiber starts and thrown again on the caller's side. A pause (the
// decoder waiting for a higher memory limit) makes the caller's call throw
// too, but leaves the loops suspended where they stood, to go on at the
// next call. Abandoning a
// stream part way resumes the fiber once more, with an exception that
// unwinds it, so that everything on its stack is destroyed properly.
#ifndef TUVIK_CODING_STEP_CODING_H_
#define TUVIK_CODING_STEP_CODING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "coding/byte_io.h"
#include "tuvik/tuvik.h"

namespace tuvik::coding {

// The caller's buffers of one step call, used in place: pos advances over
// what was used.
struct StepBuffers {
  InBuffer* in;
  OutBuffer* out;
  // The input ends with these bytes: a reader that wants more sees the end.
  bool lastInput;
};

// The stack the loops of a context's step streams run on, one stream at a
// time: reserved at the first stream (its pages are committed as the loops
// and any signal handler that interrupts them touch them), kept until the
// context goes. Below it, a page without access turns an overflow into a
// fault instead of a write over whatever lies there.
class StepStack {
 public:
  StepStack() = default;
  ~StepStack();
  StepStack(const StepStack&) = delete;
  StepStack& operator=(const StepStack&) = delete;

  // Maps the stack unless it is mapped already; std::bad_alloc when the
  // system refuses.
  void Prepare();
  // The usable stack, from its lowest address; valid after Prepare.
  unsigned char* Bottom() const { return mapping_ + guard_; }
  std::size_t Size() const { return size_; }

 private:
  unsigned char* mapping_ = nullptr;
  std::size_t guard_ = 0;
  std::size_t size_ = 0;
  unsigned valgrindId_ = 0;
};

class StepStream final : public Source, public Sink, public Lender {
 public:
  // `body` runs the loops over this stream (its Source and Sink) once, on
  // `stack`, which no other stream may use until this one is destroyed.
  StepStream(StepStack& stack, std::function<void(StepStream&)> body);
  ~StepStream() override;
  StepStream(const StepStream&) = delete;
  StepStream& operator=(const StepStream&) = delete;

  // Pieces and room below this go through the windows.
  static constexpr std::size_t kSmallRoom = 256;
  static constexpr std::size_t kWindowSize = std::size_t{4} << 10;

  // Runs the loops until they need more input than `b` holds (or the
  // caller's end of input), more room than it has, or end. True at the
  // end, once every byte is in the caller's room; what the loops threw is
  // thrown here, once (after the bytes before it), and ends the stream.
  // `ahead`: how many more input bytes the stream may be given (see the
  // input window); 0 takes nothing ahead.
  bool Step(StepBuffers& b, std::uint64_t ahead = 0) {
    // Inline: with small room, most calls only hand on the window's bytes.
    if (outHead_ != outTail_) {
      Deliver(b);
      // While some wait for room, the loops have nowhere to write.
      if (outHead_ != outTail_) {
        if (ahead != 0) TakeAhead(b, ahead);
        return false;
      }
    }
    return Continue(b, ahead);
  }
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
  struct Fiber;

  void Run() noexcept;
  // From the loops' side: hands control back to the caller, every lent byte
  // settled; throws the unwinding exception when the stream is abandoned.
  void Suspend();
  void SettleInput();
  void SettleOutput();
  void SwitchIn();
  // Step once the window is empty.
  bool Continue(StepBuffers& b, std::uint64_t ahead);
  // The caller's side: the output window into the caller's room.
  void Deliver(StepBuffers& b) {
    std::size_t k = std::min(outTail_ - outHead_, b.out->size - b.out->pos);
    unsigned char* to = b.out->data + b.out->pos;
    const unsigned char* from = outWindow_ + outHead_;
    b.out->pos += k;
    // (The writer may still be lent the window's rest: only it starts the
    // window afresh, in LendRoom.)
    outHead_ += k;
    // A few bytes are the common case here, for which a call costs more.
    if (k > 16) {
      std::memcpy(to, from, k);
    } else {
      while (k-- != 0) *to++ = *from++;
    }
  }
  // The caller's side: a small piece into the input window; true when the
  // loops, waiting for input, need not run yet.
  bool TakeAhead(StepBuffers& b, std::uint64_t ahead);
  // The caller's side, once the loops have stopped: the result of Step.
  bool Outcome();

  StepStack& stack_;
  std::function<void(StepStream&)> body_;
  std::unique_ptr<Fiber> fiber_;
  State state_ = State::kNew;
  bool abandon_ = false;
  std::exception_ptr error_;
  std::exception_ptr paused_;  // what the Step that a Pause ended throws
  StepBuffers* b_ = nullptr;
  const unsigned char* lentIn_ = nullptr;  // where the reader's lent input starts
  unsigned char* lentOut_ = nullptr;       // where the writer's lent room starts
  bool lentInWindow_ = false;              // lentIn_ lies in inWindow_
  bool lentOutWindow_ = false;             // lentOut_ lies in outWindow_
  bool waitsForInput_ = false;             // suspended where the reader wants more
  // The windows' bytes from head to tail wait for the reader, or for the
  // caller's room. The writer lent the output window keeps it across
  // switches (its tail is brought up to date at each), so that a switch
  // costs it nothing; it settles once the window is full.
  std::size_t inHead_ = 0;
  std::size_t inTail_ = 0;
  std::size_t outHead_ = 0;
  std::size_t outTail_ = 0;
  unsigned char inWindow_[kWindowSize];
  unsigned char outWindow_[kWindowSize];
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_STEP_CODING_H_
