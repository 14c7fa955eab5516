#include "imaging/base/HelperThreads.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "imaging/base/Error.h"
#include "imaging/base/ProgressClock.h"

namespace imaging {
namespace {

#if defined(__EMSCRIPTEN__)
// A browser's worker runs the engine on its one thread: threads there would
// need a page served with cross-origin isolation.
std::atomic<unsigned> limit{0};
#else
std::atomic<unsigned> limit{std::max(1u, std::thread::hardware_concurrency())};
#endif
std::atomic<unsigned> busy{0};

}  // namespace

void SetHelperThreadLimit(unsigned value) { limit.store(value); }

unsigned HelperThreadLimit() { return limit.load(); }

HelperThreadSlot HelperThreadSlot::TryTake() {
    HelperThreadSlot slot;
    unsigned current = busy.load();
    // A lowered limit is honoured as shares come back: shares already out are not recalled.
    while (current < limit.load()) {
        // A failed exchange reloads current, so the limit is tested again: at limit 4 and busy 3,
        // one of two racing callers gets the share and the other an empty slot.
        if (busy.compare_exchange_weak(current, current + 1)) {
            slot.held_ = true;
            break;
        }
    }
    return slot;
}

HelperThreadSlot& HelperThreadSlot::operator=(HelperThreadSlot&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void RunSideBySide(const std::function<void()>& first, const std::function<void()>& second) {
    std::future<void> other;
    if (HelperThreadSlot slot = HelperThreadSlot::TryTake()) {
        try {
            // If no thread can start, unwinding destroys the lambda and gives its share back.
            other = std::async(std::launch::async, [&second, held = std::move(slot)] { second(); });
        } catch (const std::system_error&) {
        }
    }
    if (!other.valid()) {
        first();
        second();
        return;
    }
    // The future's destructor waits for the thread should first throw.
    first();
    other.get();
}

void WaitForHelper(std::future<void>& done, const std::function<bool()>& goOn) {
    while (done.wait_for(kProgressInterval) != std::future_status::ready) {
        if (!goOn()) throw ImagingError(Error(ErrorCode::Cancelled));
    }
    done.get();
}

void HelperThreadSlot::Release() {
    if (!held_) return;
    held_ = false;
    busy.fetch_sub(1);
}

}  // namespace imaging
