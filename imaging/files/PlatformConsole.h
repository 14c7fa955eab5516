// The platform unit's console side: standard streams and terminals, pipes
// read and written without waiting for good, and the signals (on Windows the
// console's control events) that stop a run. PlatformConsole.cpp is the
// POSIX side, PlatformConsoleWin32.cpp the Windows one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "imaging/files/PlatformFiles.h"

namespace imaging {

enum class StandardStream { Input, Output, Error };

// The standard stream's descriptor (a HANDLE on Windows); not to be closed.
Descriptor StandardDescriptor(StandardStream stream);

// Readies the standard streams for the program: on Windows standard input
// and output carry bytes as they are (binary mode), and the console draws
// the terminal's control sequences the progress bar uses. Nothing to do on
// POSIX.
void PrepareStandardStreams();

// The program's arguments (argv without the program's name) as UTF-8. On
// Windows they are taken from the wide command line (GetCommandLineW), never
// through the ANSI code page, and wildcards are expanded as ExpandWildcards
// says, since the shell there leaves that to the program.
std::vector<std::string> ProgramArguments(int argc, char** argv);

#ifdef _WIN32
// Each argument that is no option (does not begin with '-') and holds '*'
// or '?' in its last part becomes the names that match it (FindFirstFileW),
// with the folder part as given, sorted; one without a match stays as given
// (and later fails as a missing file).
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments);
#endif

// The processors this process may run on, at least 1.
unsigned ProcessorCount();

// Writes UTF-8 text to the stream as the user should read it: on Windows a
// console gets it as UTF-16 (WriteConsoleW), whatever its code page; any
// other stream, and every stream on POSIX, gets the bytes. False when the
// writing failed.
bool WriteText(std::FILE* stream, std::string_view text);

// True when the stream is a terminal (a console on Windows).
bool IsTerminal(StandardStream stream);
// Columns of the terminal the stream shows on; 0 when unknown.
int TerminalColumns(StandardStream stream);

// Opens the pipe at path for reading without waiting for a writer. A pipe
// the program holds already (/dev/stdin, /dev/fd/N from a shell's <(...))
// is read through the descriptor it has (a copy of it): opened anew, a pipe
// whose writer is gone would never say it ended. kNoDescriptor with error
// set when it cannot be opened, EINVAL when path is no pipe (any longer).
Descriptor OpenPipeForReading(const std::filesystem::path& path, std::error_code& error);

// Waits at most milliseconds until in has data, or its end, to read: 1 when
// it has, 0 when the time ran out (or a signal came), -1 with errno set on
// failure.
int WaitReadable(Descriptor in, int milliseconds);
// Reads what is there, up to size bytes: the bytes read, 0 at the end, -1
// with errno set (EINTR, EAGAIN: try again).
long long ReadSome(Descriptor in, void* out, std::size_t size);
// Waits at most milliseconds until out takes more bytes: 1, 0 or -1 as
// WaitReadable. Where the system cannot tell (a pipe on Windows), 1.
int WaitWritable(Descriptor out, int milliseconds);
// Writes up to size bytes: the bytes written, -1 with errno set (EPIPE
// when the reader went away; EINTR, EAGAIN: try again).
long long WriteSome(Descriptor out, const void* data, std::size_t size);

// A path under which the decoder can open the unnamed file (Linux's
// /proc/self/fd/N); nothing where there is none.
std::optional<std::filesystem::path> PathOfUnnamedFile(std::FILE* file);

// The numbers of the stops a run tells apart.
constexpr int kInterruptSignal = 2;   // SIGINT: Ctrl+C, and Ctrl+Break on Windows
constexpr int kTerminateSignal = 15;  // SIGTERM; on Windows the console's closing, a logoff or shutdown
constexpr int kPipeSignal = 13;       // SIGPIPE: the reader of standard output went away

// Calls onStop with the stop's number when SIGINT or SIGTERM comes (Ctrl+C,
// Ctrl+Break and the console's closing on Windows), from a signal handler
// or a thread of the system: onStop may only touch lock-free atomics. A
// blocking call of the installing thread returns early with EINTR (POSIX).
// A reader of standard output that went away shows as EPIPE, never a kill.
void InstallStopHandlers(void (*onStop)(int));
// Calls onResize when the terminal changes size (POSIX's SIGWINCH; Windows
// tells no such thing, and the width is read anew each time).
void InstallResizeHandler(void (*onResize)(int));
// Ends the process as the stop would have with its default action: by the
// signal itself on POSIX, with exit status 128 + its number on Windows (130
// for Ctrl+C).
[[noreturn]] void EndByStop(int stop);

// Keeps the stops away from threads started while it lives, so that their
// system calls never see EINTR; on Windows the stops come on a thread of
// their own anyway and this does nothing.
class StopsHeldBack {
public:
    StopsHeldBack();
    ~StopsHeldBack();
    StopsHeldBack(const StopsHeldBack&) = delete;
    StopsHeldBack& operator=(const StopsHeldBack&) = delete;

private:
    struct Mask;
    std::unique_ptr<Mask> previous_;
};

}  // namespace imaging
