// The POSIX side of the platform unit's console part: descriptors, poll,
// termios' window size and signals.
#include "imaging/files/PlatformConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace imaging {

static_assert(kInterruptSignal == SIGINT && kTerminateSignal == SIGTERM && kPipeSignal == SIGPIPE);

namespace {

int Fd(StandardStream stream) {
    return stream == StandardStream::Input    ? STDIN_FILENO
           : stream == StandardStream::Output ? STDOUT_FILENO
                                              : STDERR_FILENO;
}

// The descriptor of this process that path names (/dev/stdin,
// /dev/fd/N, /proc/self/fd/N), when it is that very file.
std::optional<int> HeldDescriptor(const std::filesystem::path& path) {
    const std::string text = path.string();
    int fd = -1;
    if (text == "/dev/stdin") {
        fd = STDIN_FILENO;
    } else {
        for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            if (text.rfind(prefix, 0) != 0) continue;
            const char* digits = text.c_str() + prefix.size();
            const char* end = text.c_str() + text.size();
            const auto [at, failure] = std::from_chars(digits, end, fd);
            if (failure != std::errc() || at != end || digits == end) fd = -1;
        }
    }
    if (fd < 0) return std::nullopt;
    struct stat named {
    }, held{};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0) return std::nullopt;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return std::nullopt;
    return fd;
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGWINCH);
    return set;
}

}  // namespace

Descriptor StandardDescriptor(StandardStream stream) { return Fd(stream); }

void PrepareStandardStreams() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

unsigned ProcessorCount() {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // The processors this process may run on (taskset, a container's
    // cpuset), which can be fewer than the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

bool WriteText(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool IsTerminal(StandardStream stream) { return ::isatty(Fd(stream)) == 1; }

int TerminalColumns(StandardStream stream) {
    winsize size{};
    if (::ioctl(Fd(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

Descriptor OpenPipeForReading(const std::filesystem::path& path, std::error_code& error) {
    // Any other pipe than one held is opened without waiting for a writer
    // (opening to read waits for one otherwise); the wait for data is then
    // the caller's, through WaitReadable.
    int in = -1;
    const std::optional<int> held = HeldDescriptor(path);
    if (held)
        in = ::fcntl(*held, F_DUPFD_CLOEXEC, 0);
    else
        in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        error = {errno, std::generic_category()};
        return kNoDescriptor;
    }
    struct stat info {};
    const bool looked = ::fstat(in, &info) == 0;
    if (!looked || !S_ISFIFO(info.st_mode)) {
        // Swapped for something else since the run was planned: EINVAL.
        error = {looked ? EINVAL : errno, std::generic_category()};
        ::close(in);
        return kNoDescriptor;
    }
    error.clear();
    return in;
}

int WaitReadable(Descriptor in, int milliseconds) {
    // A pipe without a writer yet polls as nothing to read (a read would
    // say end of file), and only one whose writer went polls as hung up.
    pollfd ready{static_cast<int>(in), POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds);
    if (polled < 0 && errno == EINTR) return 0;
    return polled < 0 ? -1 : polled > 0 ? 1 : 0;
}

long long ReadSome(Descriptor in, void* out, std::size_t size) {
    return ::read(static_cast<int>(in), out, size);
}

int WaitWritable(Descriptor out, int milliseconds) {
    pollfd ready{static_cast<int>(out), POLLOUT, 0};
    const int polled = ::poll(&ready, 1, milliseconds);
    if (polled < 0 && errno == EINTR) return 0;
    return polled < 0 ? -1 : polled > 0 ? 1 : 0;
}

long long WriteSome(Descriptor out, const void* data, std::size_t size) {
    return ::write(static_cast<int>(out), data, size);
}

std::optional<std::filesystem::path> PathOfUnnamedFile(std::FILE* file) {
    // /proc gives the unnamed file a path the decoder can open.
    std::filesystem::path path = "/proc/self/fd/" + std::to_string(::fileno(file));
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return path;
}

void InstallStopHandlers(void (*onStop)(int)) {
    struct sigaction action {};
    action.sa_handler = onStop;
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

void InstallResizeHandler(void (*onResize)(int)) {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

void EndByStop(int stop) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(stop, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, stop);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(stop);
    // A stop whose default is not to end the process ends it all the same.
    std::_Exit(128 + stop);
}

struct StopsHeldBack::Mask {
    sigset_t set;
};

StopsHeldBack::StopsHeldBack() : previous_(std::make_unique<Mask>()) {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_->set);
}

StopsHeldBack::~StopsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr); }

}  // namespace imaging
