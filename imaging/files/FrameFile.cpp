#include "imaging/files/FrameFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace imaging {
namespace {

// What the file may hold when a write failed part-way: the next write cuts.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

#ifdef _WIN32
// The C runtime's calls take an unsigned int count.
constexpr std::size_t kMostPerCall = 1u << 30;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const int n = _write(fd, data, static_cast<unsigned>(std::min(size, kMostPerCall)));
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
#endif

std::uint64_t NewIdentity() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

}  // namespace

FrameFile::FrameFile(std::filesystem::path path) : path_(std::move(path)), identity_(NewIdentity()) {}

FrameFile::~FrameFile() { Close(); }

void FrameFile::Close() {
    // Whatever was recorded about the content may no longer hold, open or not.
    ++generation_;
    if (fd_ < 0) return;
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
    fd_ = -1;
    ForgetReadAhead();
}

void FrameFile::ForgetReadAhead() {
    readAt_ = readEnd_ = 0;
    readOffset_ = 0;
    readToEnd_ = false;
}

bool FrameFile::Open(bool create) {
    if (fd_ >= 0) return true;
#ifdef _WIN32
    if (_wsopen_s(&fd_, path_.c_str(), _O_RDWR | (create ? _O_CREAT : 0) | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        fd_ = -1;
        return false;
    }
    const __int64 end = _lseeki64(fd_, 0, SEEK_END);
    if (end < 0) {
        Close();
        return false;
    }
    size_ = static_cast<std::uint64_t>(end);
#else
    // The folder is private; a link in it is still never followed.
    const int flags = O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW;
#ifdef O_NOATIME
    // Every read would otherwise look at whether the access time is due;
    // the owner (only we write in the folder) may leave it alone.
    fd_ = ::open(path_.c_str(), flags | O_NOATIME, 0600);
    if (fd_ < 0 && errno == EPERM) fd_ = ::open(path_.c_str(), flags, 0600);
#else
    fd_ = ::open(path_.c_str(), flags, 0600);
#endif
    if (fd_ < 0) return false;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
#endif
    return true;
}

bool FrameFile::Replace(std::span<const Piece> pieces) {
    // Whatever was recorded about the content is of the content before.
    ++generation_;
    if (!Open(true)) return false;
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.size;
    const std::uint64_t before = size_;  // kUnknownSize after a failed write: cut then
    if (!WritePieces(0, pieces)) return false;
    // Only a file that was longer is cut: cutting to the same length still
    // costs the file system an update of the file's record, as much as the
    // write of a small frame, and frames of one file mostly keep their size.
    if (before > total) {
#ifdef _WIN32
        const bool cut = _chsize_s(fd_, static_cast<__int64>(total)) == 0;
#else
        const bool cut = ::ftruncate(fd_, static_cast<off_t>(total)) == 0;
#endif
        if (!cut) {
            size_ = kUnknownSize;
            ++generation_;
            return false;
        }
    }
    size_ = total;
    return true;
}

bool FrameFile::WriteAt(std::uint64_t offset, std::span<const Piece> pieces) {
    return WritePieces(offset, pieces);
}

bool FrameFile::WritePieces(std::uint64_t offset, std::span<const Piece> pieces) {
    if (!Open(true)) {
        ++generation_;
        return false;
    }
    // Whatever was read ahead is no longer the file's.
    ForgetReadAhead();
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.size;
    const std::uint64_t before = size_;
    size_ = kUnknownSize;
    const auto failed = [this] {
        ++generation_;
        return false;
    };
#ifdef _WIN32
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return failed();
    for (const Piece& piece : pieces) {
        if (!WriteAll(fd_, piece.data, piece.size)) return failed();
        bytesWritten_ += piece.size;
    }
#else
    // All pieces go in one call where the system takes that many.
    constexpr std::size_t kMostPieces = 1024;
    iovec vectors[kMostPieces];
    std::size_t next = 0;            // the first piece not yet (wholly) written
    std::size_t doneOfNext = 0;      // bytes of it already written
    std::uint64_t done = 0;
    while (next < pieces.size()) {
        int count = 0;
        for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kMostPieces); ++i) {
            const std::size_t skip = i == next ? doneOfNext : 0;
            vectors[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data + skip);
            vectors[count].iov_len = pieces[i].size - skip;
            ++count;
        }
        const auto at = static_cast<off_t>(offset + done);
        // One piece (a small frame) goes without the vector's overhead.
        const ssize_t n = count == 1 ? ::pwrite(fd_, vectors[0].iov_base, vectors[0].iov_len, at)
                                     : ::pwritev(fd_, vectors, count, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        if (n == 0 && done < total) {
            errno = EIO;
            return failed();
        }
        done += static_cast<std::uint64_t>(n);
        bytesWritten_ += static_cast<std::uint64_t>(n);
        // Moves past what was written, whole pieces and a part of one.
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size - doneOfNext) {
            left -= pieces[next].size - doneOfNext;
            doneOfNext = 0;
            ++next;
        }
        doneOfNext += left;
    }
#endif
    if (before != kUnknownSize) size_ = std::max(before, offset + total);
    return true;
}

bool FrameFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t& got) {
    got = 0;
    if (!Open(false)) return false;
#ifdef _WIN32
    // The read moves the file's position, which the reading in order uses.
    ForgetReadAhead();
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
#endif
    while (got < size) {
#ifdef _WIN32
        const int n = _read(fd_, out + got, static_cast<unsigned>(std::min(size - got, kMostPerCall)));
#else
        const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        bytesRead_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool FrameFile::BackToStart() {
    // The buffer still holds the file from its first byte.
    if (fd_ >= 0 && readEnd_ > 0 && readOffset_ == readEnd_) {
        readAt_ = 0;
        return true;
    }
    return BeginRead();
}

bool FrameFile::BeginRead() {
    if (!Open(false)) return false;
    // Room for the whole file and one byte more where that is at most a
    // quarter megabyte, so a small file is read, and its end seen, in one
    // call. The buffer only grows: frames of a file mostly keep their size.
    constexpr std::uint64_t kMostBuffer = std::uint64_t{256} * 1024;
    const std::uint64_t expected = size_ == kUnknownSize ? 0 : size_;
    const auto room = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, kMostContiguous, kMostBuffer));
    if (readBuffer_.size() < room) readBuffer_.resize(room);
    ForgetReadAhead();
#ifdef _WIN32
    if (_lseeki64(fd_, 0, SEEK_SET) != 0) return false;
#endif
    return true;
}

bool FrameFile::Next(std::size_t least, std::size_t most, std::span<const std::uint8_t>& bytes) {
    bytes = {};
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    least = std::min({least, most, kMostContiguous});
    while (readEnd_ - readAt_ < least && !readToEnd_) {
        // What is left moves to the front, and the rest of the buffer fills.
        std::copy(readBuffer_.begin() + static_cast<std::ptrdiff_t>(readAt_),
                  readBuffer_.begin() + static_cast<std::ptrdiff_t>(readEnd_), readBuffer_.begin());
        readEnd_ -= readAt_;
        readAt_ = 0;
        const std::size_t room = readBuffer_.size() - readEnd_;
#ifdef _WIN32
        const std::size_t ask = std::min(room, kMostPerCall);
        const int n = _read(fd_, readBuffer_.data() + readEnd_, static_cast<unsigned>(ask));
#else
        const std::size_t ask = room;
        const ssize_t n = ::pread(fd_, readBuffer_.data() + readEnd_, ask, static_cast<off_t>(readOffset_));
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        readEnd_ += static_cast<std::size_t>(n);
        readOffset_ += static_cast<std::uint64_t>(n);
        bytesRead_ += static_cast<std::uint64_t>(n);
        // A regular file gives less than asked only at its end.
        readToEnd_ = static_cast<std::size_t>(n) < ask;
    }
    if (readToEnd_ && size_ != kUnknownSize && readOffset_ > size_) size_ = readOffset_;
    const std::size_t take = std::min(most, readEnd_ - readAt_);
    bytes = std::span<const std::uint8_t>(readBuffer_.data() + readAt_, take);
    readAt_ += take;
    return true;
}

}  // namespace imaging
