// The memory the whole process may hold in large buffers, counted once, and
// the reservations taken from it.
//
// One budget belongs to the process (like the helper threads): a program that
// works on several files at once shares it between them instead of giving each
// file its own. Each file reserves the working memory its road needs (its
// canvas-sized buffers) in one step before its work starts, waiting while
// other files hold what is missing and failing at once only when the need is
// larger than the whole budget. The frame stores take their share as a
// smaller budget whose parent is the process's (Stores()), so they are
// bounded by both; bytes a store cannot reserve are spilled to a file
// instead, never kept regardless.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace imaging {

class MemoryBudget {
public:
    // The frame stores' share (checkpoints, kept frames, encoded GIF frames)
    // of the process budget: what one file's stores get when nothing else
    // runs, shared by several files at once.
    static constexpr std::size_t kDefaultStoreBudget = std::size_t{48} << 20;
    // The process budget when the machine's memory cannot be read.
    static constexpr std::size_t kFallbackProcessBudget = std::size_t{1} << 30;
    // In a browser, the least of the worker's memory kept out of the budget.
    static constexpr std::size_t kBrowserMargin = std::size_t{64} << 20;

    // total: bytes that may be reserved at once; parent (optional): a budget
    // that every reservation from this one takes from as well, and which
    // must outlive it.
    explicit MemoryBudget(std::size_t total, MemoryBudget* parent = nullptr)
        : total_(total), parent_(parent) {}
    ~MemoryBudget() = default;
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The process's budget, DefaultProcessTotal() unless set (zintaro-cli --max-memory).
    static MemoryBudget& Process();
    // The frame stores' share, kDefaultStoreBudget, within Process().
    static MemoryBudget& Stores();
    // Half the machine's physical memory (kFallbackProcessBudget when it
    // cannot be read): the rest keeps the desktop, the window and the other
    // programs usable while a huge file is reversed. In a browser, the
    // worker's most memory less an eighth (at least kBrowserMargin, at most
    // half).
    static std::size_t DefaultProcessTotal();

    // A lower total is honoured as reservations come back: none is recalled.
    void SetTotal(std::size_t bytes);
    std::size_t Total() const { return total_.load(); }
    std::size_t Reserved() const { return used_.load(); }
    // The smallest total of this budget and its parents: the most one
    // reservation can ever get.
    std::size_t Limit() const;

    // Takes bytes when they fit here and in every parent; nothing otherwise.
    bool TryReserve(std::size_t bytes);
    // Takes bytes even past the totals: memory that cannot go elsewhere
    // (the record of a spilled frame) but must still be counted.
    void Reserve(std::size_t bytes);
    void Give(std::size_t bytes);

    enum class WaitResult { Reserved, TooLarge, Stopped };
    // Takes bytes as a whole, waiting while other reservations hold what is
    // missing: TooLarge at once (nothing taken) when bytes exceed Limit(),
    // Stopped once keepGoing, asked about every look while waiting, says
    // false. Reserving a file's whole need in one step is what keeps waiters
    // from holding part of what another waits for.
    WaitResult ReserveWaiting(std::size_t bytes, const std::function<bool()>& keepGoing,
                              std::chrono::milliseconds look = std::chrono::milliseconds(50));

private:
    void WakeWaiters();

    std::atomic<std::size_t> total_;
    std::atomic<std::size_t> used_{0};
    MemoryBudget* parent_;
    std::mutex mutex_;  // for waiters only
    std::condition_variable returned_;
    std::atomic<int> waiters_{0};
};

// Bytes reserved from one budget, given back when destroyed.
class MemoryReservation {
public:
    MemoryReservation() = default;
    explicit MemoryReservation(MemoryBudget& budget) : budget_(&budget) {}
    ~MemoryReservation() { Clear(); }
    MemoryReservation(MemoryReservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    // False (nothing taken) when the budget cannot spare bytes more.
    bool TryGrow(std::size_t bytes);
    // Takes bytes even past the budget (see MemoryBudget::Reserve).
    void Grow(std::size_t bytes);
    // Takes bytes, waiting for them (see MemoryBudget::ReserveWaiting).
    MemoryBudget::WaitResult GrowWaiting(std::size_t bytes, const std::function<bool()>& keepGoing);
    void Shrink(std::size_t bytes);
    void Clear();
    std::size_t Bytes() const { return bytes_; }

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace imaging
