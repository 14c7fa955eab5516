/*
 * Signal handlers here store into lock-free atomics, which ordinary code polls through the
 * accessors. The stop signal's number is kept apart from the flag, so that after cleanup
 * RaiseStopSignal can end the process by that same signal.
 */
#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace cli {
namespace {

// Lock-free atomics are the only shared state a signal handler may touch.
std::atomic<bool> stopFlag{false};
std::atomic<int> stopSignal{0};
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    // Succeeds only while the number is 0, so the first signal wins: SIGTERM after SIGINT leaves
    // SIGINT. Stored before the flag, so whoever sees the flag set also finds the number.
    stopSignal.compare_exchange_strong(none, signal);
    stopFlag.store(true);
}

extern "C" void OnResize(int) { resized.store(true); }

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read of standard input must notice
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away is seen as EPIPE where standard output is written.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void InstallResizeSignal() {
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

// Reads and clears in one step, so a resize arriving meanwhile is not lost; several since the last
// call count as one.
bool TakeResized() { return resized.exchange(false); }

std::atomic<bool>& StopFlag() { return stopFlag; }

void RequestStop(int signal) { OnStopSignal(signal); }

int StopSignal() { return stopSignal.load(); }

void RaiseStopSignal() {
    const int signal = stopSignal.load();
    if (signal == 0) return;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // With OnStopSignal or SIG_IGN still in place, raise would return and the process live on.
    sigaction(signal, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // A blocked signal would only stay pending.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

StopSignalsBlocked::StopSignalsBlocked() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Restores the saved mask instead of unblocking, so signals blocked earlier stay blocked. Masks
// belong to a thread: destroy this on the thread that made it.
StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace cli
