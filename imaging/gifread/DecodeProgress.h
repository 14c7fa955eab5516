// Calls the decoder's progress callback about every 40 ms from long loops, and remembers a request to stop.
#pragma once

#include <chrono>
#include <functional>

namespace imaging {

class DecodeProgress {
public:
    explicit DecodeProgress(const std::function<bool()>* callback) : callback_(callback) {}

    // Cheap enough to call per sub-block: the clock is read only every few calls.
    bool Tick() {
        if (stopped_) return false;
        if (callback_ == nullptr || !*callback_) return true;
        if (calls_++ % 8 != 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!first_ && now - last_ < std::chrono::milliseconds(40)) return true;
        first_ = false;
        last_ = now;
        if (!(*callback_)()) stopped_ = true;
        return !stopped_;
    }
    bool Stopped() const { return stopped_; }

private:
    const std::function<bool()>* callback_;
    std::chrono::steady_clock::time_point last_{};
    // The first look calls back at once, so even a short job can be cancelled.
    bool first_ = true;
    unsigned calls_ = 0;
    bool stopped_ = false;
};

}  // namespace imaging
