// Asks a long job's progress callback whether to go on, at most once every
// kProgressInterval, and remembers a request to stop: the one clock of the
// decoder, the frame stores and the engine's loops.
#pragma once

#include <chrono>
#include <functional>

namespace imaging {

// How often a progress callback is asked while work goes on: often enough for
// a cancel to feel immediate and a window to stay responsive, rarely enough
// that asking costs nothing next to the work.
inline constexpr std::chrono::milliseconds kProgressInterval{50};

class ProgressClock {
public:
    // An empty callback never stops the work. callsPerLook: Tick calls
    // between two readings of the clock, for loops whose steps are too short
    // to read it at every one.
    explicit ProgressClock(std::function<bool()> callback = {}, unsigned callsPerLook = 1)
        : callback_(std::move(callback)), callsPerLook_(callsPerLook == 0 ? 1 : callsPerLook) {}

    // False once the callback asked to stop. The first look asks at once, so
    // even a short job can be cancelled.
    bool Tick() {
        if (stopped_) return false;
        if (!callback_) return true;
        if (calls_++ % callsPerLook_ != 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!first_ && now - last_ < kProgressInterval) return true;
        first_ = false;
        last_ = now;
        if (!callback_()) stopped_ = true;
        return !stopped_;
    }
    bool Stopped() const { return stopped_; }

private:
    std::function<bool()> callback_;
    unsigned callsPerLook_;
    std::chrono::steady_clock::time_point last_{};
    bool first_ = true;
    unsigned calls_ = 0;
    bool stopped_ = false;
};

}  // namespace imaging
