// Buffered reading of one GIF file by absolute offsets, so frames can be re-read from where the index found
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/files/StdioFile.h"

namespace imaging {

class GifByteReader {
public:
    // Opens the file for reading; on failure, why (CannotOpen with the system's error).
    std::optional<Error> Open(const std::filesystem::path& path);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Copies up to n bytes; fewer only where the file ends (or cannot be read).
    std::size_t Read(std::uint8_t* dst, std::size_t n);
    bool ReadByte(std::uint8_t& byte) {
        if (pos_ < end_ || Fill(1)) {
            byte = buffer_[pos_++];
            return true;
        }
        return false;
    }
    // Makes up to n (at most kMaxPeek) bytes readable in one piece and
    // returns them; available tells how many there are (fewer at the end of
    // the file). The pointer is valid until the next call.
    const std::uint8_t* Peek(std::size_t n, std::size_t& available);
    void Consume(std::size_t n) { pos_ += n; }
    // Skips n bytes; a skip past the end shows as a failed next read.
    bool Skip(std::uint64_t n);

    bool Seek(std::uint64_t offset);
    std::uint64_t Tell() const { return bufferStart_ + pos_; }

    // The content check: from StartSum on, every byte the reader moves past
    // (read, consumed or skipped) is summed, until EndSum gives the CRC-32 of
    // them all. Reading an image again gives the same sum unless the file
    // changed. No Seek in between.
    void StartSum();
    std::uint32_t EndSum();

    static constexpr std::size_t kMaxPeek = 1024;

private:
    // Keeps the unread bytes and reads more until at least `want` are
    // buffered or the file ends; false when none are left.
    bool Fill(std::size_t want);
    // Adds the bytes moved past since the last call to the sum; called before
    // the buffer lets go of them.
    void Absorb();

    FilePtr file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    bool summing_ = false;
    std::uint32_t sum_ = 0;
    std::uint64_t summedTo_ = 0;  // file offset up to which sum_ counts
};

}  // namespace imaging
