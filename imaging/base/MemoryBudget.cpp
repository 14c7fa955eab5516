#include "imaging/base/MemoryBudget.h"

#include <algorithm>
#include <limits>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__EMSCRIPTEN__)
#include <emscripten/heap.h>
#else
#include <unistd.h>
#endif

namespace imaging {
namespace {

#if !defined(__EMSCRIPTEN__)
// The machine's physical memory in bytes, 0 when it cannot be read.
unsigned long long PhysicalMemory() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
#else
    return 0;
#endif
}
#endif

}  // namespace

std::size_t MemoryBudget::DefaultProcessTotal() {
#if defined(__EMSCRIPTEN__)
    // A browser's worker: the most its memory may grow to, less a margin for
    // the code, the stack and the allocator's own overhead, and for what no
    // reservation counts (the source and the output in the worker's memory
    // file system, small buffers).
    const std::size_t most = emscripten_get_heap_max();
    return most - std::min(std::max(most / 8, kBrowserMargin), most / 2);
#else
    const unsigned long long physical = PhysicalMemory();
    if (physical == 0) return kFallbackProcessBudget;
    // A 32-bit process cannot address more than half its space anyway.
    const unsigned long long most = std::numeric_limits<std::size_t>::max() / 2;
    return static_cast<std::size_t>(std::min(physical / 2, most));
#endif
}

MemoryBudget& MemoryBudget::Process() {
    static MemoryBudget process(DefaultProcessTotal());
    return process;
}

MemoryBudget& MemoryBudget::Stores() {
    static MemoryBudget stores(kDefaultStoreBudget, &Process());
    return stores;
}

void MemoryBudget::SetTotal(std::size_t bytes) {
    total_.store(bytes);
    // A higher total may let a waiter in.
    WakeWaiters();
}

std::size_t MemoryBudget::Limit() const {
    std::size_t limit = Total();
    for (const MemoryBudget* b = parent_; b != nullptr; b = b->parent_) limit = std::min(limit, b->Total());
    return limit;
}

bool MemoryBudget::TryReserve(std::size_t bytes) {
    std::size_t current = used_.load();
    do {
        const std::size_t total = total_.load();
        // Reserve or a lowered total can leave current above total, where the subtraction would
        // wrap. Comparing with the remainder also avoids overflow in current + bytes.
        if (current > total || bytes > total - current) return false;
    } while (!used_.compare_exchange_weak(current, current + bytes));
    if (parent_ != nullptr && !parent_->TryReserve(bytes)) {
        // No wake: a waiter that saw these bytes taken looks again within its look.
        used_.fetch_sub(bytes);
        return false;
    }
    return true;
}

void MemoryBudget::Reserve(std::size_t bytes) {
    used_.fetch_add(bytes);
    if (parent_ != nullptr) parent_->Reserve(bytes);
}

void MemoryBudget::Give(std::size_t bytes) {
    used_.fetch_sub(bytes);
    WakeWaiters();
    if (parent_ != nullptr) parent_->Give(bytes);
}

void MemoryBudget::WakeWaiters() {
    if (waiters_.load() == 0) return;
    // Taking the lock orders the wake after a waiter's last look at the
    // figures, so no wake is lost between its look and its wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    returned_.notify_all();
}

MemoryBudget::WaitResult MemoryBudget::ReserveWaiting(std::size_t bytes, const std::function<bool()>& keepGoing,
                                                      std::chrono::milliseconds look) {
    if (bytes > Limit()) return WaitResult::TooLarge;
    if (TryReserve(bytes)) return WaitResult::Reserved;
    ++waiters_;
    std::unique_lock<std::mutex> lock(mutex_);
    WaitResult result = WaitResult::Stopped;
    for (;;) {
        if (bytes > Limit()) {
            result = WaitResult::TooLarge;
            break;
        }
        if (TryReserve(bytes)) {
            result = WaitResult::Reserved;
            break;
        }
        // Memory given back to a parent (by a store of another file) does
        // not wake this budget's waiters, so the wait is looked at again
        // every look as well; keepGoing is asked without the lock.
        returned_.wait_for(lock, look);
        lock.unlock();
        const bool goOn = !keepGoing || keepGoing();
        lock.lock();
        if (!goOn) break;
    }
    --waiters_;
    return result;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        Clear();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool MemoryReservation::TryGrow(std::size_t bytes) {
    if (bytes == 0) return true;
    if (budget_ == nullptr || !budget_->TryReserve(bytes)) return false;
    bytes_ += bytes;
    return true;
}

void MemoryReservation::Grow(std::size_t bytes) {
    if (budget_ == nullptr || bytes == 0) return;
    budget_->Reserve(bytes);
    bytes_ += bytes;
}

MemoryBudget::WaitResult MemoryReservation::GrowWaiting(std::size_t bytes, const std::function<bool()>& keepGoing) {
    if (budget_ == nullptr || bytes == 0) return MemoryBudget::WaitResult::Reserved;
    const MemoryBudget::WaitResult result = budget_->ReserveWaiting(bytes, keepGoing);
    if (result == MemoryBudget::WaitResult::Reserved) bytes_ += bytes;
    return result;
}

void MemoryReservation::Shrink(std::size_t bytes) {
    // Capped at what is held, since giving back more would wrap the budget's unsigned count.
    bytes = std::min(bytes, bytes_);
    if (budget_ == nullptr || bytes == 0) return;
    budget_->Give(bytes);
    bytes_ -= bytes;
}

void MemoryReservation::Clear() { Shrink(bytes_); }

}  // namespace imaging
