#include "imaging/gifread/GifByteReader.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "imaging/files/PlatformFiles.h"

namespace imaging {

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} << 10;

}  // namespace

std::optional<Error> GifByteReader::Open(const std::filesystem::path& path) {
    Close();
    // Whatever has the name now is looked at without waiting on it: the file
    // may have been swapped for a named pipe since the caller chose it.
    OpenedForReading opened = OpenForReading(path);
    if (opened.notRegular) return Error(ErrorCode::SpecialFile, path);
    if (!opened.file) return Error(ErrorCode::CannotOpen, path).System(opened.error);
    file_ = std::move(opened.file);
    // Our own buffer does the buffering; a second one in stdio would only copy.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    buffer_.resize(kBufferSize);
    pos_ = end_ = 0;
    bufferStart_ = 0;
    return std::nullopt;
}

void GifByteReader::Close() {
    file_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = end_ = 0;
    bufferStart_ = 0;
    summing_ = false;
}

void GifByteReader::StartSum() {
    summing_ = true;
    sum_ = 0;  // the CRC-32 of no bytes
    summedTo_ = Tell();
}

std::uint32_t GifByteReader::EndSum() {
    Absorb();
    summing_ = false;
    return sum_;
}

void GifByteReader::Absorb() {
    if (!summing_) return;
    const std::uint64_t to = Tell();
    // The bytes between summedTo_ and the position are still in the buffer:
    // Fill and Seek absorb before dropping any.
    const std::size_t from = static_cast<std::size_t>(summedTo_ - bufferStart_);
    const std::size_t count = static_cast<std::size_t>(to - summedTo_);
    // libdeflate's CRC-32 is zlib's, several times as fast.
    sum_ = libdeflate_crc32(sum_, buffer_.data() + from, count);
    summedTo_ = to;
}

bool GifByteReader::Fill(std::size_t want) {
    if (!file_) return false;
    Absorb();
    if (pos_ > 0) {
        const std::size_t left = end_ - pos_;
        std::memmove(buffer_.data(), buffer_.data() + pos_, left);
        bufferStart_ += pos_;
        pos_ = 0;
        end_ = left;
    }
    while (end_ - pos_ < want) {
        const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_.get());
        if (got == 0) break;
        end_ += got;
    }
    return end_ > pos_;
}

std::size_t GifByteReader::Read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == end_ && !Fill(1)) break;
        const std::size_t take = std::min(n - done, end_ - pos_);
        std::memcpy(dst + done, buffer_.data() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

const std::uint8_t* GifByteReader::Peek(std::size_t n, std::size_t& available) {
    n = std::min(n, kMaxPeek);
    if (end_ - pos_ < n) Fill(n);
    available = std::min(n, end_ - pos_);
    return buffer_.data() + pos_;
}

bool GifByteReader::Skip(std::uint64_t n) {
    const std::uint64_t buffered = end_ - pos_;
    if (n <= buffered) {
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    if (summing_) {
        // Summed bytes must pass through the buffer.
        pos_ = end_;
        for (n -= buffered; n > 0;) {
            if (!Fill(1)) return false;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
            pos_ += take;
            n -= take;
        }
        return true;
    }
    // A seek past the end succeeds; the next read reports the missing bytes.
    return Seek(Tell() + n);
}

bool GifByteReader::Seek(std::uint64_t offset) {
    if (!file_) return false;
    summing_ = false;
    if (offset >= bufferStart_ && offset <= bufferStart_ + end_) {
        pos_ = static_cast<std::size_t>(offset - bufferStart_);
        return true;
    }
    if (!SeekFile(file_.get(), offset)) return false;
    bufferStart_ = offset;
    pos_ = end_ = 0;
    return true;
}

}  // namespace imaging
