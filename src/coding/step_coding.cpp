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
    InBuffer noInput;
    OutBuffer noRoom;
    StepBuffers none{&noInput, &noRoom, true};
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

bool StepStream::Continue(StepBuffers& b, std::uint64_t ahead) {
  // A pause still to report leaves the loops where they wait.
  if (state_ == State::kFinished || paused_) return Outcome();
  if (ahead != 0 && TakeAhead(b, ahead)) return false;
  b_ = &b;
  SwitchIn();
  b_ = nullptr;
  Deliver(b);
  return Outcome();
}

bool StepStream::Outcome() {
  // A pause, the end or a failure only once the caller has every byte
  // before it, as without the window.
  if (outHead_ != outTail_) return false;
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

bool StepStream::TakeAhead(StepBuffers& b, std::uint64_t ahead) {
  const std::size_t piece = b.in->size - b.in->pos;
  if (piece == 0 || piece >= kSmallRoom) return false;
  // The caller's check keeps `piece` within `ahead`.
  const std::size_t k = std::min(piece, kWindowSize - inTail_);
  std::memcpy(inWindow_ + inTail_, b.in->data + b.in->pos, k);
  b.in->pos += k;
  inTail_ += k;
  const bool ready = inTail_ == kWindowSize || k == ahead || (b.lastInput && b.in->pos == b.in->size);
  return waitsForInput_ && !ready;
}

void StepStream::Suspend() {
  if (abandon_) throw Abandoned();
  SettleInput();
  if (lentOutWindow_ && lentOut_ != nullptr && writer_ != nullptr) {
    outTail_ = static_cast<std::size_t>(writer_->Next() - outWindow_);
  } else {
    SettleOutput();
  }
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
    const auto n = static_cast<std::size_t>(reader_->Next() - lentIn_);
    if (lentInWindow_) {
      // Taken from the caller already, when it was copied.
      inHead_ += n;
      if (inHead_ == inTail_) inHead_ = inTail_ = 0;
    } else {
      b_->in->pos += n;
    }
    reader_->GiveBack();
  }
  lentIn_ = nullptr;
}

void StepStream::SettleOutput() {
  if (lentOut_ == nullptr) return;
  if (writer_ != nullptr) {
    writer_->Settle();
    if (lentOutWindow_) {
      outTail_ = static_cast<std::size_t>(writer_->Next() - outWindow_);
    } else {
      b_->out->pos += static_cast<std::size_t>(writer_->Next() - lentOut_);
    }
  }
  lentOut_ = nullptr;
}

std::size_t StepStream::LendInput(const unsigned char** data) {
  SettleInput();
  for (;;) {
    if (inHead_ != inTail_) {
      lentIn_ = inWindow_ + inHead_;
      lentInWindow_ = true;
      *data = lentIn_;
      return inTail_ - inHead_;
    }
    if (b_->in->pos < b_->in->size) {
      lentIn_ = b_->in->data + b_->in->pos;
      lentInWindow_ = false;
      *data = lentIn_;
      return b_->in->size - b_->in->pos;
    }
    if (b_->lastInput) return 0;
    waitsForInput_ = true;
    Suspend();
    waitsForInput_ = false;
  }
}

std::size_t StepStream::LendRoom(unsigned char** data) {
  SettleOutput();
  for (;;) {
    // Bytes in the window come before any in the caller's room: while it
    // holds some, only its own room is lent.
    if (outHead_ == outTail_) outHead_ = outTail_ = 0;
    const std::size_t room = outTail_ != 0 ? 0 : b_->out->size - b_->out->pos;
    if (room >= kSmallRoom) {
      lentOut_ = b_->out->data + b_->out->pos;
      lentOutWindow_ = false;
      *data = lentOut_;
      return room;
    }
    if ((room != 0 || outTail_ != 0) && outTail_ < kWindowSize) {
      lentOut_ = outWindow_ + outTail_;
      lentOutWindow_ = true;
      *data = lentOut_;
      return kWindowSize - outTail_;
    }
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
    const bool window = inHead_ != inTail_;
    const unsigned char* from = window ? inWindow_ + inHead_ : b_->in->data + b_->in->pos;
    const std::size_t left = window ? inTail_ - inHead_ : b_->in->size - b_->in->pos;
    if (left != 0 || n == 0) {
      const std::size_t k = std::min(n, left);
      if (k != 0) std::memcpy(buffer, from, k);
      if (!window) {
        b_->in->pos += k;
      } else if ((inHead_ += k) == inTail_) {
        inHead_ = inTail_ = 0;
      }
      return k;
    }
    if (b_->lastInput) return 0;
    waitsForInput_ = true;
    Suspend();
    waitsForInput_ = false;
  }
}

void StepStream::Write(const unsigned char* data, std::size_t n) {
  SettleOutput();
  while (n != 0) {
    // After the window's bytes, as the writer's.
    unsigned char* to = nullptr;
    std::size_t room = 0;
    if (outHead_ == outTail_) outHead_ = outTail_ = 0;
    if (outTail_ != 0) {
      to = outWindow_ + outTail_;
      room = kWindowSize - outTail_;
    } else {
      to = b_->out->data + b_->out->pos;
      room = b_->out->size - b_->out->pos;
    }
    if (room == 0) {
      Suspend();
      continue;
    }
    const std::size_t k = std::min(n, room);
    std::memcpy(to, data, k);
    if (outTail_ != 0) {
      outTail_ += k;
    } else {
      b_->out->pos += k;
    }
    data += k;
    n -= k;
  }
}

}  // namespace tuvik::coding
