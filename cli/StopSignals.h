// Stopping a run from outside: SIGINT and SIGTERM (on Windows Ctrl+C,
// Ctrl+Break and the console's closing) ask every file in hand to stop and
// the program to end by the same signal once everything is cleaned up;
// a closed pipe on standard output shows as a failed write instead of a kill.
#pragma once

#include <atomic>
#include <csignal>

#include "imaging/files/PlatformConsole.h"

namespace cli {

// Installs the handlers. Blocking calls of the installing thread (reading
// standard input) return early with EINTR when a signal arrives.
void InstallStopSignals();

// Set by a signal or by RequestStop; the flag every worker reads.
std::atomic<bool>& StopFlag();

// Stops the run as the signal would (imaging::kPipeSignal for a closed standard output).
void RequestStop(int signal);

// The signal that stopped the run; 0 when none did.
int StopSignal();

// Ends the process by the signal that stopped the run, with its default
// action (the shell then reports 128 + the signal's number, 130 for
// Ctrl+C). Does nothing when no signal stopped it.
void RaiseStopSignal();

// Notes SIGWINCH, the terminal's change of size, for the progress bar.
void InstallResizeSignal();
// True once after each change of size since the last call.
bool TakeResized();

// Keeps SIGINT, SIGTERM and SIGWINCH away from threads started while it lives (they
// inherit the mask), so their system calls never see EINTR; the thread that
// installed the handlers stays the one that takes them.
using StopSignalsBlocked = imaging::StopsHeldBack;

}  // namespace cli
