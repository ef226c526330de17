#include "coding/step_coding.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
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

// valgrind follows a switch to another stack only onto a stack it was told
// of; its client requests are a few instructions that do nothing outside
// it, and need no library.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TUVIK_VALGRIND_STACKS 1
#endif
#endif

namespace tuvik::coding {
namespace {

// The loops' deepest path (the model's walks are iterative) takes a few
// kilobytes; the rest is for a signal handler of the caller's that runs
// while a step call does, on this stack. It is reserved, not committed: a
// page costs memory only once something has written to it. The guard page
// is part of it, so that the mapping is a whole number of huge pages: the
// model's arrays and tables, mapped after it, then lie as they would
// without it (one page more shifted them off the 2 MiB boundaries their
// huge pages need: a stream of 750 KB took 500 page faults more, about 1 %
// of its time).
constexpr std::size_t kMappingSize = std::size_t{8} << 20;

// Thrown at a switch point to unwind an abandoned stream's fiber.
struct Abandoned {};

// Hands the fiber the context's stack, which outlives it.
class LentStack {
 public:
  explicit LentStack(StepStack& stack) : stack_(&stack) {}
  boost::context::stack_context allocate() {
    boost::context::stack_context context;
    context.size = stack_->Size();
    context.sp = stack_->Bottom() + stack_->Size();  // the stack grows down from here
    return context;
  }
  void deallocate(boost::context::stack_context&) noexcept {}

 private:
  StepStack* stack_;
};

}  // namespace

StepStack::~StepStack() {
  if (mapping_ == nullptr) return;
#if defined(TUVIK_VALGRIND_STACKS)
  VALGRIND_STACK_DEREGISTER(valgrindId_);
#endif
#if defined(TUVIK_ASAN_FIBERS)
  // A stack left behind is never unwound frame by frame: its marks must
  // not stay on whatever is mapped here next.
  __asan_unpoison_memory_region(Bottom(), size_);
#endif
  munmap(mapping_, guard_ + size_);
}

void StepStack::Prepare() {
  if (mapping_ != nullptr) return;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  void* p = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // An overflow faults on the page below instead of writing over whatever
  // lies there; without that page the stack is not used at all.
  if (mprotect(p, guard, PROT_NONE) != 0) {
    munmap(p, kMappingSize);
    throw std::bad_alloc();
  }
  mapping_ = static_cast<unsigned char*>(p);
  guard_ = guard;
  size_ = kMappingSize - guard;
#if defined(TUVIK_VALGRIND_STACKS)
  valgrindId_ = VALGRIND_STACK_REGISTER(Bottom(), Bottom() + size_);
#endif
}

// The two sides of a switch, with the sanitizer told whose stack runs.
struct StepStream::Fiber {
  // From the caller's side: runs the loops until they switch back.
  void ToLoops(StepStack& stack) {
#if defined(TUVIK_ASAN_FIBERS)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack.Bottom(), stack.Size());
    self = std::move(self).resume();
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    (void)stack;
    self = std::move(self).resume();
#endif
  }
  // From the loops' side: back to the caller, until its next ToLoops.
  void ToCaller() {
#if defined(TUVIK_ASAN_FIBERS)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, callerBottom, callerSize);
    caller = std::move(caller).resume();
    __sanitizer_finish_switch_fiber(fake, &callerBottom, &callerSize);
#else
    caller = std::move(caller).resume();
#endif
  }
  // The loops' first instructions, and their last before the fiber ends
  // (and switches to the caller for good).
  void Entered() {
#if defined(TUVIK_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(nullptr, &callerBottom, &callerSize);
#endif
  }
  void Leaving() {
#if defined(TUVIK_ASAN_FIBERS)
    __sanitizer_start_switch_fiber(nullptr, callerBottom, callerSize);
#endif
  }

  boost::context::fiber self;    // the loops, while they wait
  boost::context::fiber caller;  // the caller, while the loops run
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
};

StepStream::StepStream(StepStack& stack, std::function<void(StepStream&)> body)
    : stack_(stack), body_(std::move(body)) {
  stack_.Prepare();
}

StepStream::~StepStream() {
  if (state_ == State::kSuspended) {
    // Unwind the loops where they wait, so that their frames free what
    // they hold; they see no buffers.
    StepBuffers none;
    none.lastInput = true;
    b_ = &none;
    abandon_ = true;
    SwitchIn();
  }
}

void StepStream::Run() noexcept {
  fiber_->Entered();
  try {
    body_(*this);
  } catch (const Abandoned&) {
  } catch (...) {
    error_ = std::current_exception();
  }
  state_ = State::kFinished;
  fiber_->Leaving();
}

void StepStream::SwitchIn() {
  if (state_ == State::kNew) {
    fiber_ = std::make_unique<Fiber>();
#if defined(TUVIK_ASAN_FIBERS)
    // The marks of the context's earlier streams, whose last frames were
    // never unwound, are not this one's.
    __asan_unpoison_memory_region(stack_.Bottom(), stack_.Size());
#endif
    // Making the fiber switches to it once and back, before the loops
    // start; it allocates nothing but the record at the stack's top.
    fiber_->self = boost::context::fiber(std::allocator_arg, LentStack(stack_),
                                         [this](boost::context::fiber&& caller) {
                                           fiber_->caller = std::move(caller);
                                           Run();
                                           return std::move(fiber_->caller);
                                         });
  }
  state_ = State::kRunning;
  fiber_->ToLoops(stack_);
  if (state_ == State::kFinished) fiber_.reset();
}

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
  if (abandon_) throw Abandoned();
  SettleInput();
  SettleOutput();
  state_ = State::kSuspended;
  fiber_->ToCaller();
  if (abandon_) throw Abandoned();
}

void StepStream::Pause(std::exception_ptr error) {
  paused_ = std::move(error);
  Suspend();
}

void StepStream::SettleInput() {
  if (lentIn_ == nullptr) return;
  if (reader_ != nullptr) {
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
    Suspend();
  }
}

void StepStream::Leave(ByteReader* reader) {
  if (reader_ != reader) return;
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
