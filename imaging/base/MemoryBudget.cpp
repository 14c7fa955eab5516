/*
 * Keeps byte counts in atomics, with each budget passing its reservations and returns on to its
 * parent. A MemoryReservation remembers what it took from one budget, so that Clear returns
 * exactly that much. Only the Try calls can refuse; Reserve and Grow may push the count past the
 * total.
 */
#include "imaging/base/MemoryBudget.h"

#include <algorithm>

namespace imaging {

MemoryBudget& MemoryBudget::Process() {
    static MemoryBudget process(kDefaultProcessBudget);
    return process;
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
        // The parent refused, so this level's count is undone; until then other callers see these
        // bytes as taken.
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
    if (parent_ != nullptr) parent_->Give(bytes);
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

void MemoryReservation::Shrink(std::size_t bytes) {
    // Capped at what is held, since giving back more would wrap the budget's unsigned count.
    bytes = std::min(bytes, bytes_);
    if (budget_ == nullptr || bytes == 0) return;
    budget_->Give(bytes);
    bytes_ -= bytes;
}

void MemoryReservation::Clear() { Shrink(bytes_); }

}  // namespace imaging
