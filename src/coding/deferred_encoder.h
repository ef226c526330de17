// The encoder's coding stage on a second thread.
//
// Compressing, the model's path through its nodes depends only on the input:
// the estimator tables change the probabilities that are coded, never which
// decisions are made. So the model thread can record each decision (its
// table row, input probability and side) and each frequency code, and a
// second thread can run them through the tables and the range coder in the
// same order. That takes the tables' random reads (about 13 MB, far beyond
// the caches a core has to itself) and the coder's arithmetic off the model
// thread. The bytes are those of the single-thread encoder, which runs every
// event the moment the model makes it.
//
// The events go through a ring of chunks. The model thread blocks only when
// the whole ring is waiting, the coding thread only when none is; a chunk
// holds a few milliseconds of model work, so a hand-off costs next to
// nothing and a coding thread descheduled for a while does not stall the
// model thread. The coded bytes come back the other way and reach the sink
// from the model thread at its hand-offs: the caller's Source, Sink and
// Observer are all called from the thread that called the codec, never two
// at once. A failure of the coding thread (out of memory) reaches the model
// thread at its next hand-off, and is thrown there.
#ifndef TUVIK_CODING_DEFERRED_ENCODER_H_
#define TUVIK_CODING_DEFERRED_ENCODER_H_

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coding/byte_io.h"
#include "coding/range_coder.h"
#include "model/model_store.h"

namespace tuvik::coding {

// Whether a second thread could code: the process may run on more than one
// CPU.
bool SecondCpuAvailable();

class DeferredEncoder {
 public:
  static constexpr bool kDecoding = false;
  static constexpr bool kDeferred = true;

  // Events per chunk and chunks in the ring: 4 MiB in all.
  static constexpr std::size_t kChunkEvents = std::size_t{1} << 14;
  static constexpr std::size_t kChunks = 32;

  // Starts the coding thread over `m`'s tables; its bytes go to `out`.
  // Throws std::system_error when no thread can be made, std::bad_alloc
  // when the ring cannot; the caller then codes on its own thread.
  DeferredEncoder(model::Model& m, ByteWriter& out);
  // Stops the coding thread, if Finish or Abandon has not.
  ~DeferredEncoder();
  DeferredEncoder(const DeferredEncoder&) = delete;
  DeferredEncoder& operator=(const DeferredEncoder&) = delete;

  // A binary decision as CodeDecision makes it.
  void RecordDecision(const std::uint16_t* row, std::uint32_t p16, bool lowSide) {
    Put(static_cast<std::uint64_t>(RowOffset(row)) << 32 |
        static_cast<std::uint64_t>(!lowSide) << 16 | p16);
  }
  // A frequency code, as RangeEncoder::EncodeFreq takes it.
  void EncodeFreq(std::uint32_t cum, std::uint32_t freq, std::uint32_t total) {
    Put(kFreqTag | static_cast<std::uint64_t>(freq) << 32 | static_cast<std::uint64_t>(cum) << 16 |
        total);
  }

  // Codes every event recorded, ends the payload (RangeEncoder::Flush),
  // stops the coding thread and puts the rest of its bytes into `out`;
  // throws what the coding thread threw.
  void Finish();
  // After a failure on the model thread: codes every event recorded and
  // puts the bytes into `out`, which then holds what the single-thread
  // encoder would have written up to the failure. Never throws: the
  // failure being handled is the one to report.
  void Abandon() noexcept;

 private:
  static constexpr std::uint64_t kFreqTag = std::uint64_t{1} << 63;
  static constexpr std::size_t kReturnedBytes = std::size_t{1} << 17;

  // Rows are named by their distance from the model, in points: the tables
  // are members of the model, so it fits in 32 bits.
  std::uint32_t RowOffset(const std::uint16_t* row) const {
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(row) - base_) >>
                                      1);
  }
  std::uint16_t* Row(std::uint64_t event) const {
    return reinterpret_cast<std::uint16_t*>(base_ + ((event >> 32) << 1));
  }

  void Put(std::uint64_t event) {
    *cur_++ = event;
    if (cur_ == end_) [[unlikely]] HandOff();
  }
  // Publishes the chunk being filled and waits for a free one.
  [[gnu::noinline]] void HandOff();
  void Publish();
  std::thread Start();
  // Codes what was published, ends the coding thread and joins it.
  void Stop();
  // Puts the coded bytes taken back into `out`.
  void Deliver();
  // The coding thread.
  void Run();
  void Code(const std::uint64_t* event, const std::uint64_t* end);
  std::uint64_t* Chunk(std::uint64_t n) { return ring_.get() + (n % kChunks) * kChunkEvents; }

  // Each thread's fields on cache lines of their own: the model thread
  // writes cur_ for every event, the coding thread the coder's state.
  static constexpr std::size_t kLine = 64;

  // The coding thread's bytes collect here, and are taken back under mutex_.
  class Returned : public Sink {
   public:
    explicit Returned(DeferredEncoder& owner) : owner_(owner) {}
    void Write(const unsigned char* data, std::size_t n) override;

   private:
    DeferredEncoder& owner_;
  };

  // The model thread's.
  alignas(kLine) const std::uintptr_t base_;
  ByteWriter& out_;
  std::unique_ptr<std::uint64_t[]> ring_;
  std::uint64_t* cur_;
  std::uint64_t* end_;
  std::vector<unsigned char> delivering_;

  // The coding thread's.
  alignas(kLine) Returned returned_;
  ByteWriter writer_;
  RangeEncoder coder_;

  alignas(kLine) std::mutex mutex_;
  std::condition_variable published_;  // the coding thread waits here
  std::condition_variable freed_;      // the model thread waits here
  // Under mutex_: chunks handed over and chunks coded since the start, the
  // events in each chunk handed over, and how the run ends.
  std::uint64_t handed_ = 0;
  std::uint64_t coded_ = 0;
  std::uint32_t length_[kChunks] = {};
  std::vector<unsigned char> bytes_;  // coded, not yet taken back
  bool closing_ = false;
  std::exception_ptr failure_;

  std::thread thread_;
};

}  // namespace tuvik::coding

#endif  // TUVIK_CODING_DEFERRED_ENCODER_H_
