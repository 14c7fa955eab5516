#include "StdStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/format/FileFormat.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"

namespace cli {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes all of data to fd, retrying short writes.
void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("cannot write the spooled input");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Whether the first bytes of standard input (size of them, fewer while more
// may come) can still begin a file the engine reads. A format the engine
// learns adds its signature here.
bool CanBeginReadableFile(const std::uint8_t* head, std::size_t size) {
    return imaging::CouldBeAnimation(head, size);
}

// Where the file whose first bytes are head says it ends: a WebP's RIFF
// chunk holds the whole file, so nothing past its size is part of it.
// Nothing for formats that say no such thing.
std::optional<std::uint64_t> DeclaredEnd(const std::uint8_t* head, std::size_t size) {
    if (imaging::SniffFormat(head, size) != imaging::AnimationFormat::WebP) return std::nullopt;
    const std::uint64_t riffSize = std::uint64_t{head[4]} | std::uint64_t{head[5]} << 8 |
                                   std::uint64_t{head[6]} << 16 | std::uint64_t{head[7]} << 24;
    return riffSize + 8;
}

// The bytes a spool may put into folder: its share of the free space there
// now; nothing when the free space cannot be told.
std::optional<std::uint64_t> TempFolderAllowance(const std::filesystem::path& folder, double share) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<double>(space.available) * share);
}

// The allowance as a reason names it: "half the temporary folder's free space, 812 MiB".
std::string AllowanceText(double share, std::uint64_t allowance) {
    const std::string part = share == 0.5 ? "half" : std::to_string(static_cast<int>(share * 100 + 0.5)) + "% of";
    return part + " the temporary folder's free space, " + std::to_string(allowance >> 20) + " MiB";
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
    struct stat named {}, held {};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0) return std::nullopt;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return std::nullopt;
    return fd;
}

}  // namespace

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StandardErrorColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

StandardInputSpool::StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                                       const SpoolLimits& limits) {
    Spool(tempFolder, stop, STDIN_FILENO, limits, std::chrono::steady_clock::now());
}

StandardInputSpool::StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                                       const std::filesystem::path& pipe, const SpoolLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    // A pipe the program holds already (/dev/stdin, /dev/fd/63 from a
    // shell's <(...)) is read through the descriptor it has: opened anew,
    // a pipe whose writer is gone would never say it ended. Any other
    // pipe is opened without waiting for a writer (opening to read waits
    // for one otherwise); the wait for data is then the poll below.
    int in = -1;
    const std::optional<int> held = HeldDescriptor(pipe);
    if (held) in = ::fcntl(*held, F_DUPFD_CLOEXEC, 0);
    else in = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) ThrowErrno("cannot open");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat info {};
    if (::fstat(in, &info) != 0) ThrowErrno("cannot open");
    // Swapped for something else since the run was planned.
    if (!S_ISFIFO(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "no longer a pipe");
    Spool(tempFolder, stop, in, limits, started);
}

void StandardInputSpool::Spool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop, int in,
                               const SpoolLimits& limits, std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limits.maxTime) deadline = started + std::chrono::duration_cast<Clock::duration>(*limits.maxTime);
    std::error_code error;
    file_ = imaging::CreateUnnamedFile(tempFolder, imaging::FileAccess::Private, error);
    if (file_) {
        // /proc gives the unnamed file a path the decoder can open.
        path_ = "/proc/self/fd/" + std::to_string(::fileno(file_.get()));
        if (::access(path_.c_str(), R_OK) != 0) file_.reset();
    }
    if (!file_) {
        folder_.emplace(tempFolder, imaging::PrivateNames::kFolderPrefix);
        path_ = folder_->Path() / imaging::PrivateNames::kStandardInput;
        file_ = imaging::CreateNewFile(path_, imaging::FileAccess::Private, error);
        if (!file_) throw std::system_error(error, "cannot make a temporary file");
    }
    const int out = ::fileno(file_.get());
    const std::optional<std::uint64_t> allowance = TempFolderAllowance(tempFolder, limits.tempFolderShare);
    std::vector<char> buffer(kChunk);
    // The input is refused as soon as its first bytes say it is no GIF:
    // junk, or endless input, is never spooled whole. Input that ends
    // sooner is left to the decoder, which says how it falls short.
    std::array<std::uint8_t, imaging::kLongestSignature> head{};
    std::size_t headSize = 0;
    std::uint64_t total = 0;
    // Where the file ends by its own account (a WebP's RIFF size), once known.
    std::optional<std::uint64_t> end;
    for (;;) {
        if (stop.load()) throw std::system_error(EINTR, std::generic_category());
        int waitMs = 100;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                throw imaging::ImagingError(
                    imaging::Error(imaging::ErrorCode::TimeLimitPassed).Detail(limits.maxTimeShownAs));
            waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(waitMs, left.count()));
        }
        // A signal between the look at stop and a read that waits would be
        // missed until more input came, maybe never: the wait is a poll
        // that gives up now and then.
        // A pipe without a writer yet polls as nothing to read (a read
        // would say end of file), and only one whose writer went polls as
        // hung up.
        pollfd ready{in, POLLIN, 0};
        const int polled = ::poll(&ready, 1, waitMs);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        if (polled < 0) ThrowErrno("cannot read the input");
        std::size_t want = buffer.size();
        if (end) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end - total));  // end > total
        const ssize_t got = ::read(in, buffer.data(), want);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            ThrowErrno("cannot read the input");
        }
        if (headSize < head.size()) {
            const std::size_t taken = std::min(head.size() - headSize, static_cast<std::size_t>(got));
            std::memcpy(head.data() + headSize, buffer.data(), taken);
            headSize += taken;
            if (!CanBeginReadableFile(head.data(), headSize))
                throw imaging::ImagingError(imaging::Error(imaging::ErrorCode::NotAnimation));
            if (headSize == head.size()) end = DeclaredEnd(head.data(), headSize);
        }
        auto kept = static_cast<std::size_t>(got);
        if (end) kept = total >= *end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kept, *end - total));
        total += kept;
        if (limits.input.maxBytes && total > *limits.input.maxBytes)
            throw imaging::ImagingError(
                imaging::Error(imaging::ErrorCode::InputLimitPassed).Detail(limits.input.maxBytesShownAs));
        if (allowance && total > *allowance)
            throw imaging::ImagingError(imaging::Error(imaging::ErrorCode::InputLimitPassed)
                                            .Detail(AllowanceText(limits.tempFolderShare, *allowance)));
        WriteAll(out, buffer.data(), kept);
        if (end && total >= *end) break;
    }
    readTime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
}

CopyResult CopyToStandardOutput(const std::filesystem::path& file, const std::atomic<bool>& stop,
                                std::string& reason) {
    // Never waits on what has the name, whatever took the result's place.
    const imaging::OpenedForReading opened = imaging::OpenForReading(file);
    if (!opened.file) {
        reason = "cannot read the result back: " +
                 (opened.notRegular ? std::string("not a regular file") : opened.error.message());
        return CopyResult::Failed;
    }
    const int in = ::fileno(opened.file.get());
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = "cannot read the result back: " + std::generic_category().message(errno);
            return CopyResult::Failed;
        }
        if (got == 0) return CopyResult::Done;
        const char* data = buffer.data();
        auto left = static_cast<std::size_t>(got);
        while (left > 0) {
            // A reader that takes nothing more must not keep a stopped run alive.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, 100);
            if (polled == 0 || (polled < 0 && errno == EINTR)) {
                if (stop.load()) return CopyResult::Stopped;
                continue;
            }
            const ssize_t written = ::write(STDOUT_FILENO, data, left);
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (errno == EPIPE) return CopyResult::PipeClosed;
                reason = "cannot write to standard output: " + std::generic_category().message(errno);
                return CopyResult::Failed;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

}  // namespace cli
