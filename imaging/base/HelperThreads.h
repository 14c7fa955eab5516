// How many threads the imaging code may keep busy beside the threads that call
// it, counted once for the whole process.
#pragma once

#include <functional>
#include <future>

namespace imaging {

// Helper threads that may be busy at once in the process; 0 makes every
// piece of work run on the thread that asks for it. The number of cores
// unless set. A program that reverses several files at once on threads of its
// own lowers it, so the two kinds of threads together do not oversubscribe
// the machine. The bytes written never depend on it.
void SetHelperThreadLimit(unsigned limit);
unsigned HelperThreadLimit();

// One helper thread's share of the limit, given back when destroyed.
class HelperThreadSlot {
public:
    HelperThreadSlot() = default;
    // A share when one is free, an empty slot otherwise; never waits.
    static HelperThreadSlot TryTake();
    ~HelperThreadSlot() { Release(); }
    HelperThreadSlot(HelperThreadSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    HelperThreadSlot& operator=(HelperThreadSlot&& other) noexcept;
    HelperThreadSlot(const HelperThreadSlot&) = delete;
    HelperThreadSlot& operator=(const HelperThreadSlot&) = delete;

    explicit operator bool() const { return held_; }
    void Release();

private:
    bool held_ = false;
};

// Runs first on this thread and second on a helper thread when a share is
// free (otherwise here, after first), and returns when both are done. An
// exception of either reaches the caller, once both have stopped.
void RunSideBySide(const std::function<void()>& first, const std::function<void()>& second);

// Waits for work handed to a helper thread, asking goOn between looks (a
// progress interval apart): throws Cancelled as soon as it answers no (the
// work is left to be told to stop by its owner), else what the work threw.
void WaitForHelper(std::future<void>& done, const std::function<bool()>& goOn);

}  // namespace imaging
