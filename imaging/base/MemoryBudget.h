// The memory the frame stores of the whole process may hold, counted once, and
// the reservations they take from it.
//
// One budget belongs to the process (like the helper threads): a program that
// works on several files at once shares it between them instead of giving each
// file its own. A store takes its own share as a smaller budget whose parent
// is the process's, so it is bounded by both; bytes that cannot be reserved
// are spilled to a file instead, never kept regardless. Anything else that
// holds large memory for a while (canvas-sized buffers, say) can reserve from
// the same budget; raising or lowering the figures only means changing
// kDefaultProcessBudget and the stores' defaults.
#pragma once

#include <atomic>
#include <cstddef>

namespace imaging {

class MemoryBudget {
public:
    // What one file's frame store gets when nothing else runs: the process
    // budget is as large, so several files at once share it.
    static constexpr std::size_t kDefaultProcessBudget = std::size_t{48} << 20;

    // total: bytes that may be reserved at once; parent (optional): a budget
    // that every reservation from this one takes from as well, and which
    // must outlive it.
    explicit MemoryBudget(std::size_t total, MemoryBudget* parent = nullptr)
        : total_(total), parent_(parent) {}
    ~MemoryBudget() = default;
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The process's budget, kDefaultProcessBudget unless set.
    static MemoryBudget& Process();

    // A lower total is honoured as reservations come back: none is recalled.
    void SetTotal(std::size_t bytes) { total_.store(bytes); }
    std::size_t Total() const { return total_.load(); }
    std::size_t Reserved() const { return used_.load(); }

    // Takes bytes when they fit here and in every parent; nothing otherwise.
    bool TryReserve(std::size_t bytes);
    // Takes bytes even past the totals: memory that cannot go elsewhere
    // (the record of a spilled frame) but must still be counted.
    void Reserve(std::size_t bytes);
    void Give(std::size_t bytes);

private:
    std::atomic<std::size_t> total_;
    std::atomic<std::size_t> used_{0};
    MemoryBudget* parent_;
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
    void Shrink(std::size_t bytes);
    void Clear();
    std::size_t Bytes() const { return bytes_; }

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace imaging
