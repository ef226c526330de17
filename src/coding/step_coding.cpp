/*
 * Lets code written as one uninterrupted run of reads and writes be fed buffer by buffer. Step
 * puts the caller's buffers in b_, and SwitchIn enters the body, making its stack the first time
 * and resuming it afterwards. The body takes input and room through the lending calls or Read and
 * Write; when b_ has none left, Suspend settles the positions and switches back. Each Step brings
 * its own b_, so no pointer into it may be kept across a Suspend. The outcome travels in state_,
 * error_ and paused_, which Step examines on the caller's stack.
 */
#include "coding/step_coding.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TUVIK_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TUVIK_ASAN_FIBERS 1
#endif
#if defined(TUVIK_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tuvik::coding {
namespace {

// The loops' deepest path (the model's walks are iterative) takes a few
// kilobytes; the stack is reserved, not committed, so the margin is free.
#if defined(TUVIK_ASAN_FIBERS)
constexpr std::size_t kStackSize = std::size_t{8} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{1} << 20;
#endif

// Thrown at a switch point to unwind an abandoned stream's coroutine.
struct Abandoned {};

}  // namespace

struct StepStream::Coroutine {
  Coroutine() {
    guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<unsigned char*>(p);
    // Overflowing the stack faults on the page below it instead of writing
    // over whatever lies there.
    mprotect(base, guard, PROT_NONE);
#if defined(TUVIK_ASAN_FIBERS)
    // The sanitizer's marks of an earlier stack at these addresses (a
    // stack left behind is never unwound frame by frame) are not this one's.
    __asan_unpoison_memory_region(base + guard, kStackSize);
#endif
  }
  ~Coroutine() {
#if defined(TUVIK_ASAN_FIBERS)
    __asan_unpoison_memory_region(base + guard, kStackSize);
#endif
    munmap(base, kStackSize + guard);
  }
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // The two sides of a switch, with the sanitizer told whose stack runs.
  void ToCoroutine() {
#if defined(TUVIK_ASAN_FIBERS)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, base + guard, kStackSize);
    swapcontext(&caller, &self);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    swapcontext(&caller, &self);
#endif
  }
  void ToCaller(bool last) {
#if defined(TUVIK_ASAN_FIBERS)
    void* fake = nullptr;
    // A null handle tells the sanitizer that this stack is left for good, so it drops the stack's
    // fake frames instead of saving them for a return.
    __sanitizer_start_switch_fiber(last ? nullptr : &fake, callerBottom, callerSize);
    swapcontext(&self, &caller);
    __sanitizer_finish_switch_fiber(fake, &callerBottom, &callerSize);
#else
    (void)last;
    swapcontext(&self, &caller);
#endif
  }
  void Entered() {
#if defined(TUVIK_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(nullptr, &callerBottom, &callerSize);
#endif
  }

  unsigned char* base = nullptr;
  std::size_t guard = 0;
  ucontext_t caller{};
  ucontext_t self{};
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
};

StepStream::StepStream(std::function<void(StepStream&)> body) : body_(std::move(body)) {}

StepStream::~StepStream() {
  if (state_ == State::kSuspended) {
    // Unwind the loops where they wait, so that their frames free what
    // they hold; they see no buffers.
    StepBuffers none;
    // A read made during the unwinding sees the end of input instead of suspending; a request for
    // room meets the abandon_ check in Suspend.
    none.lastInput = true;
    b_ = &none;
    abandon_ = true;
    SwitchIn();
  }
}

// makecontext passes int arguments, so the pointer comes in two halves: 0x7F1234567890 arrives as
// low 0x34567890 and high 0x7F12. Shifting by 16 twice avoids a single shift by 32, which is
// undefined where the type has 32 bits.
void StepStream::Entry(unsigned low, unsigned high) {
  const std::uintptr_t address =
      static_cast<std::uintptr_t>(low) |
      (sizeof(std::uintptr_t) > 4 ? static_cast<std::uintptr_t>(high) << 16 << 16 : 0);
  reinterpret_cast<StepStream*>(address)->Run();
}

void StepStream::Run() noexcept {
  co_->Entered();
  try {
    body_(*this);
  } catch (const Abandoned&) {
  } catch (...) {
    error_ = std::current_exception();
  }
  state_ = State::kFinished;
  co_->ToCaller(/*last=*/true);
  // Never resumed.
  __builtin_trap();
}

void StepStream::SwitchIn() {
  if (state_ == State::kNew) {
    co_ = std::make_unique<Coroutine>();
    if (getcontext(&co_->self) != 0) throw std::bad_alloc();
    co_->self.uc_stack.ss_sp = co_->base + co_->guard;
    co_->self.uc_stack.ss_size = kStackSize;
    co_->self.uc_link = nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&co_->self, reinterpret_cast<void (*)()>(&StepStream::Entry), 2,
                static_cast<unsigned>(address & 0xFFFFFFFFu),
                static_cast<unsigned>(sizeof(std::uintptr_t) > 4 ? address >> 16 >> 16 : 0));
  }
  state_ = State::kRunning;
  co_->ToCoroutine();
  // The stack can be unmapped only from here, on the caller's side; Run was still standing on it
  // when it set kFinished.
  if (state_ == State::kFinished) co_.reset();
}

// Must not be called again once the stream has finished, by returning true or by throwing the
// body's error: co_ is gone by then.
bool StepStream::Step(StepBuffers& b) {
  b_ = &b;
  SwitchIn();
  b_ = nullptr;
  if (state_ != State::kFinished) {
    if (paused_) {
      std::exception_ptr error = paused_;
      paused_ = nullptr;
      std::rethrow_exception(error);
    }
    return false;
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
  return true;
}

void StepStream::Suspend() {
  // Code that asks for buffers while the stack unwinds gets the exception at once and never
  // switches away. The check after the switch catches the destructor's resume.
  if (abandon_) throw Abandoned();
  SettleInput();
  SettleOutput();
  state_ = State::kSuspended;
  co_->ToCaller(/*last=*/false);
  if (abandon_) throw Abandoned();
}

void StepStream::Pause(std::exception_ptr error) {
  paused_ = std::move(error);
  Suspend();
}

void StepStream::SettleInput() {
  if (lentIn_ == nullptr) return;
  if (reader_ != nullptr) {
    // Lending leaves inPos alone; only here does it move, by what the reader really took. With 60
    // bytes lent from position 40 and 25 of them taken, inPos becomes 65.
    b_->inPos += static_cast<std::size_t>(reader_->Next() - lentIn_);
    reader_->GiveBack();
  }
  lentIn_ = nullptr;
}

void StepStream::SettleOutput() {
  if (lentOut_ == nullptr) return;
  if (writer_ != nullptr) {
    writer_->Settle();
    b_->outPos += static_cast<std::size_t>(writer_->Next() - lentOut_);
  }
  lentOut_ = nullptr;
}

std::size_t StepStream::LendInput(const unsigned char** data) {
  SettleInput();
  for (;;) {
    if (b_->inPos < b_->inSize) {
      lentIn_ = b_->in + b_->inPos;
      *data = lentIn_;
      return b_->inSize - b_->inPos;
    }
    if (b_->lastInput) return 0;
    Suspend();
  }
}

std::size_t StepStream::LendRoom(unsigned char** data) {
  SettleOutput();
  for (;;) {
    if (b_->outPos < b_->outSize) {
      lentOut_ = b_->out + b_->outPos;
      *data = lentOut_;
      return b_->outSize - b_->outPos;
    }
    // Unlike input, room has no end: this returns only with at least one byte to fill, or by the
    // unwinding exception.
    Suspend();
  }
}

void StepStream::Leave(ByteReader* reader) {
  if (reader_ != reader) return;
  // Settling comes before the reader is forgotten, because it asks the reader how far it got; the
  // other way round, inPos would miss the bytes taken.
  SettleInput();
  reader_ = nullptr;
}

void StepStream::Leave(ByteWriter* writer) {
  if (writer_ != writer) return;
  SettleOutput();
  writer_ = nullptr;
}

std::size_t StepStream::Read(unsigned char* buffer, std::size_t n) {
  SettleInput();
  for (;;) {
    const std::size_t left = b_->inSize - b_->inPos;
    // A short read is normal: whatever is left is returned at once, and the loops suspend only
    // when nothing is. Zero for a nonzero n means the end of input.
    if (left != 0 || n == 0) {
      const std::size_t k = std::min(n, left);
      if (k != 0) std::memcpy(buffer, b_->in + b_->inPos, k);
      b_->inPos += k;
      return k;
    }
    if (b_->lastInput) return 0;
    Suspend();
  }
}

void StepStream::Write(const unsigned char* data, std::size_t n) {
  SettleOutput();
  // Returns only when all n bytes are placed: 10 bytes into room for 4 copy 4, suspend, and put
  // the other 6 into the next call's buffer. So `data` must stay valid across the switch.
  while (n != 0) {
    if (b_->outPos == b_->outSize) {
      Suspend();
      continue;
    }
    const std::size_t k = std::min(n, b_->outSize - b_->outPos);
    std::memcpy(b_->out + b_->outPos, data, k);
    b_->outPos += k;
    data += k;
    n -= k;
  }
}

}  // namespace tuvik::coding
