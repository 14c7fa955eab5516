#include "imaging/files/FrameFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#include "imaging/files/PlatformFiles.h"

namespace imaging {
namespace {

// What the file may hold when a write failed part-way: the next write cuts.
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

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
    if (fd_ == kNoDescriptor) return;
    CloseDescriptor(fd_);
    fd_ = kNoDescriptor;
    ForgetReadAhead();
}

void FrameFile::ForgetReadAhead() {
    readAt_ = readEnd_ = 0;
    readOffset_ = 0;
    readToEnd_ = false;
}

bool FrameFile::Open(bool create) {
    if (fd_ != kNoDescriptor) return true;
    // The folder is private; a link in it is still never followed.
    fd_ = OpenReadWrite(path_, create, size_);
    if (fd_ == kNoDescriptor) return false;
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
        if (!ResizeDescriptor(fd_, total)) {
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
    // All pieces go in one call where the system takes that many. The
    // buffers are kept: clearing a fresh array of the most a call takes,
    // for the few pieces of a small frame, took more instructions than the
    // rest of the write.
    if (buffers_.size() < std::min<std::size_t>(pieces.size(), kMostWriteBuffers))
        buffers_.resize(std::min<std::size_t>(pieces.size(), kMostWriteBuffers));
    WriteBuffer* buffers = buffers_.data();
    std::size_t next = 0;            // the first piece not yet (wholly) written
    std::size_t doneOfNext = 0;      // bytes of it already written
    std::uint64_t done = 0;
    while (next < pieces.size()) {
        int count = 0;
        for (std::size_t i = next; i < pieces.size() && count < kMostWriteBuffers; ++i) {
            const std::size_t skip = i == next ? doneOfNext : 0;
            buffers[count++] = {pieces[i].data + skip, pieces[i].size - skip};
        }
        const long long n = imaging::WriteAt(fd_, buffers, count, offset + done);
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
    if (before != kUnknownSize) size_ = std::max(before, offset + total);
    return true;
}

bool FrameFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t& got) {
    got = 0;
    if (!Open(false)) return false;
    while (got < size) {
        const long long n = imaging::ReadAt(fd_, out + got, size - got, offset + got);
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
    if (fd_ != kNoDescriptor && readEnd_ > 0 && readOffset_ == readEnd_) {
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
    return true;
}

bool FrameFile::Next(std::size_t least, std::size_t most, std::span<const std::uint8_t>& bytes) {
    bytes = {};
    if (fd_ == kNoDescriptor) {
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
        const std::size_t ask = room;
        const long long n = imaging::ReadAt(fd_, readBuffer_.data() + readEnd_, ask, readOffset_);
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
