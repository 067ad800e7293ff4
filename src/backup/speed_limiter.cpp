#include "backup/speed_limiter.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "backup/file_proxy.h"
#include "common/arithmetic.h"
#include "common/clock.h"
#include "common/threads.h"
#include "file/file_delegate.h"

namespace backupmedia {
namespace {

constexpr int64_t kPercent = 100;
// Timing starts afresh after this many transfers, so that it follows a device whose speed changes.
constexpr uint32_t kTransfersPerWindow = 10;

class SystemClock final : public TickClock {
 public:
  uint32_t Ticks() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(duration_cast<std::chrono::milliseconds>(now).count());
  }
  void Sleep(uint32_t milliseconds) override {
    Common::SleepFor(std::chrono::milliseconds(milliseconds));
  }
};

bool IsLimit(int64_t speed) {
  return speed != 0 && speed > -kPercent;
}

class Throttle {
 public:
  Throttle(int64_t speed, uint32_t granularity, TickClock& clock) : clock_(clock), speed_(speed) {
    if (speed > 0) {
      const uint64_t rounded = static_cast<uint64_t>(speed) + granularity - 1;
      maxPiece_ = AlignDown(std::min<uint64_t>(rounded, UINT32_MAX), granularity);
    }
  }

  // `move(piece, count)` transfers one piece through `file`.
  template <class Span, class Move>
  void Transfer(const file_object& file, Span data, uint64_t& done, Move move) {
    done = 0;
    while (done < data.size() && !file.HasError()) {
      Wait();
      const Span piece = data.subspan(done, std::min<uint64_t>(data.size() - done, maxPiece_));
      uint64_t count = 0;
      move(piece, count);
      done += count;
      windowBytes_ += count;
      ++windowCount_;
      if (count < piece.size())
        return;
    }
  }

 private:
  void Wait() {
    if (windowCount_ > 0 && speed_ > 0)
      WaitForRate();
    if (windowCount_ > 0 && speed_ < 0)
      WaitForShare();
    if (windowCount_ == 0 || windowCount_ == kTransfersPerWindow) {
      windowStart_ = clock_.Ticks();
      windowBytes_ = 0;
      windowCount_ = 0;
      slept_ = 0;
    }
  }

  void WaitForRate() {
    const auto due = static_cast<uint32_t>(windowStart_ + windowBytes_ * kMsPerSecond / speed_);
    const auto early = static_cast<int32_t>(due - clock_.Ticks());
    if (early >= 0)
      clock_.Sleep(early);
  }

  void WaitForShare() {
    const int64_t elapsed = clock_.Ticks() - windowStart_;
    const auto idle = static_cast<uint32_t>(elapsed * (kPercent + speed_) / kPercent);
    clock_.Sleep(idle - slept_);
    slept_ = idle;
  }

  TickClock& clock_;
  int64_t speed_;
  uint64_t maxPiece_ = std::numeric_limits<uint64_t>::max();
  uint32_t windowStart_ = 0;
  uint32_t windowCount_ = 0;
  uint64_t windowBytes_ = 0;
  uint32_t slept_ = 0;
};

class ReadSpeedLimitator : public ri_file_delegate_holder<> {
 public:
  ReadSpeedLimitator(std::unique_ptr<ri_file> file, const Throttle& throttle)
      : ri_file_delegate_holder(std::move(file)), throttle_(throttle) {}

  void Read(ByteSpan buffer, uint64_t& done) override {
    throttle_.Transfer(*this, buffer, done, [this](ByteSpan piece, uint64_t& count) {
      ri_file_delegate_holder::Read(piece, count);
    });
  }

 private:
  Throttle throttle_;
};

class WriteSpeedLimitator : public FileProxy {
 public:
  WriteSpeedLimitator(std::unique_ptr<o_file> file, const Throttle& throttle)
      : FileProxy(std::move(file)), throttle_(throttle) {}

  void Write(ConstByteSpan data, uint64_t& done) override {
    throttle_.Transfer(*this, data, done, [this](ConstByteSpan piece, uint64_t& count) {
      FileProxy::Write(piece, count);
    });
  }

 private:
  Throttle throttle_;
};

}  // namespace

TickClock& TickClock::System() {
  static SystemClock clock;
  return clock;
}

std::unique_ptr<ri_file> CreateReadSpeedLimiter(std::unique_ptr<ri_file> file, int64_t speed,
                                                uint32_t granularity, TickClock& clock) {
  if (!IsLimit(speed))
    return file;
  return std::make_unique<ReadSpeedLimitator>(std::move(file), Throttle(speed, granularity, clock));
}

std::unique_ptr<o_file> CreateWriteSpeedLimiter(std::unique_ptr<o_file> file, int64_t speed,
                                                uint32_t granularity, TickClock& clock) {
  if (!IsLimit(speed))
    return file;
  return std::make_unique<WriteSpeedLimitator>(std::move(file),
                                               Throttle(speed, granularity, clock));
}

}  // namespace backupmedia
