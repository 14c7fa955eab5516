/*
 * Signal handlers here only record what happened in atomics; ordinary code polls these, and the
 * process ends by the recorded signal only when RaiseStopSignal is called.
 */
#include "StopSignals.h"

#include "imaging/files/PlatformConsole.h"

namespace cli {
namespace {

// Lock-free atomics are the only shared state a signal handler may touch.
std::atomic<bool> stopFlag{false};
std::atomic<int> stopSignal{0};
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    // Succeeds only while stopSignal is 0, so the first signal wins: SIGINT, then SIGTERM, leaves
    // SIGINT.
    stopSignal.compare_exchange_strong(none, signal);
    // Stored after the number, so a thread that sees the flag set also finds the signal in
    // StopSignal().
    stopFlag.store(true);
}

extern "C" void OnResize(int) { resized.store(true); }

}  // namespace

void InstallStopSignals() { imaging::InstallStopHandlers(OnStopSignal); }

void InstallResizeSignal() { imaging::InstallResizeHandler(OnResize); }

// Reads and clears in one step, so a resize arriving meanwhile is not lost; several between two
// calls count as one.
bool TakeResized() { return resized.exchange(false); }

std::atomic<bool>& StopFlag() { return stopFlag; }

void RequestStop(int signal) { OnStopSignal(signal); }

int StopSignal() { return stopSignal.load(); }

void RaiseStopSignal() {
    const int signal = stopSignal.load();
    if (signal == 0) return;
    imaging::EndByStop(signal);
}

}  // namespace cli
