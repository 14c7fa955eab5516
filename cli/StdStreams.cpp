#include "StdStreams.h"

#include <algorithm>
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
#include "imaging/files/PlatformConsole.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"

namespace cli {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes all of data into the spool at offset, retrying short writes.
void WriteAll(imaging::Descriptor fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const imaging::WriteBuffer buffer{reinterpret_cast<const std::uint8_t*>(data), size};
        const long long written = imaging::WriteAt(fd, &buffer, 1, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("cannot write the spooled input");
        }
        if (written == 0) {
            errno = EIO;
            ThrowErrno("cannot write the spooled input");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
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

}  // namespace

bool StandardOutputIsTerminal() { return imaging::IsTerminal(imaging::StandardStream::Output); }
bool StandardErrorIsTerminal() { return imaging::IsTerminal(imaging::StandardStream::Error); }

int StandardErrorColumns() { return imaging::TerminalColumns(imaging::StandardStream::Error); }

StandardInputSpool::StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                                       const SpoolLimits& limits) {
    Spool(tempFolder, stop, imaging::StandardDescriptor(imaging::StandardStream::Input), limits,
          std::chrono::steady_clock::now());
}

StandardInputSpool::StandardInputSpool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                                       const std::filesystem::path& pipe, const SpoolLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    // Opened without waiting for a writer: the wait for data is the one
    // below, which sees stop and the limits.
    std::error_code error;
    const imaging::Descriptor in = imaging::OpenPipeForReading(pipe, error);
    if (in == imaging::kNoDescriptor) {
        // Swapped for something else since the run was planned.
        if (error == std::errc::invalid_argument) throw std::system_error(error, "no longer a pipe");
        throw std::system_error(error, "cannot open");
    }
    struct Closer {
        imaging::Descriptor fd;
        ~Closer() { imaging::CloseDescriptor(fd); }
    } closer{in};
    Spool(tempFolder, stop, in, limits, started);
}

void StandardInputSpool::Spool(const std::filesystem::path& tempFolder, const std::atomic<bool>& stop,
                               imaging::Descriptor in,
                               const SpoolLimits& limits, std::chrono::steady_clock::time_point started) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (limits.maxTime) deadline = started + std::chrono::duration_cast<Clock::duration>(*limits.maxTime);
    std::error_code error;
    file_ = imaging::CreateUnnamedFile(tempFolder, imaging::FileAccess::Private, error);
    if (file_) {
        if (const std::optional<std::filesystem::path> path = imaging::PathOfUnnamedFile(file_.get()))
            path_ = *path;
        else
            file_.reset();
    }
    if (!file_) {
        folder_.emplace(tempFolder, imaging::PrivateNames::kFolderPrefix);
        path_ = folder_->Path() / imaging::PrivateNames::kStandardInput;
        file_ = imaging::CreateNewFile(path_, imaging::FileAccess::Private, error);
        if (!file_) throw std::system_error(error, "cannot make a temporary file");
    }
    const imaging::Descriptor out = imaging::DescriptorOfFile(file_.get());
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
        const int polled = imaging::WaitReadable(in, waitMs);
        if (polled == 0) continue;
        if (polled < 0) ThrowErrno("cannot read the input");
        std::size_t want = buffer.size();
        if (end) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end - total));  // end > total
        const long long got = imaging::ReadSome(in, buffer.data(), want);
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
        const std::uint64_t at = total;
        total += kept;
        if (limits.input.maxBytes && total > *limits.input.maxBytes)
            throw imaging::ImagingError(
                imaging::Error(imaging::ErrorCode::InputLimitPassed).Detail(limits.input.maxBytesShownAs));
        if (allowance && total > *allowance)
            throw imaging::ImagingError(imaging::Error(imaging::ErrorCode::InputLimitPassed)
                                            .Detail(AllowanceText(limits.tempFolderShare, *allowance)));
        WriteAll(out, buffer.data(), kept, at);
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
    const imaging::Descriptor in = imaging::DescriptorOfFile(opened.file.get());
    const imaging::Descriptor out = imaging::StandardDescriptor(imaging::StandardStream::Output);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const long long got = imaging::ReadSome(in, buffer.data(), buffer.size());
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
            const int polled = imaging::WaitWritable(out, 100);
            if (polled == 0) {
                if (stop.load()) return CopyResult::Stopped;
                continue;
            }
            const long long written = imaging::WriteSome(out, data, left);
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
