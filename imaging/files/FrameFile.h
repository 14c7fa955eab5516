// The private file a frame goes through on its way to the writer: written
// whole or in place at offsets, read back whole or at offsets, one frame
// after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "imaging/files/PlatformFiles.h"

namespace imaging {

class FrameFile {
public:
    // Bytes written one after another.
    struct Piece {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    // Nothing is opened yet: the file is made (owner-only) or opened at its
    // first use and kept open from then on. Opening and closing a file by
    // name for each write and each read costs the system four times what the
    // write and the read themselves cost, most of a small frame's time.
    explicit FrameFile(std::filesystem::path path);
    ~FrameFile();
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Makes the pieces the file's whole content: written from the start,
    // and what a longer content before left beyond the new end is cut off.
    // False with errno set when the system refuses (a full disk); the
    // content is unspecified then.
    bool Replace(std::span<const Piece> pieces);
    bool Replace(const std::uint8_t* data, std::size_t size) {
        const Piece piece{data, size};
        return Replace(std::span<const Piece>(&piece, 1));
    }
    // Writes the pieces one after another from offset on, over what the
    // file holds there (a file that ends before grows). False with errno set
    // when the system refuses; what the file holds is unspecified then.
    bool WriteAt(std::uint64_t offset, std::span<const Piece> pieces);

    // Reads size bytes from offset on into out; got is how many there were
    // before the file's end. False with errno set when the system fails (or
    // the file does not exist: reading never makes it).
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t& got);

    // Reads the file in order from its start, through a buffer of at most
    // a quarter megabyte (a small file in one call). BeginRead starts reading what
    // the file holds now; BackToStart goes back to its first byte, reading
    // again only when the buffer no longer holds it. Next gives the next
    // bytes, at least `least` of them (up to kMostContiguous) unless the file
    // ends first, at most `most`; they stay valid until the next call. Fewer
    // than `least` means the end. False with errno set when the system fails
    // (or the file does not exist: reading never makes it).
    static constexpr std::size_t kMostContiguous = 64 * 1024;
    bool BeginRead();
    bool BackToStart();
    bool Next(std::size_t least, std::size_t most, std::span<const std::uint8_t>& bytes);

    // Lets go of the open file; the next use opens the file by its name
    // again (whatever file has that name by then).
    void Close();

    // Which object this is: no two frame files of a process share it.
    std::uint64_t Identity() const { return identity_; }
    // Changes whenever what this object knows about the content no longer
    // holds: on Close (the next use may find another file under the name),
    // when a write fails part-way, and when the content is replaced whole.
    // Whoever records what the file holds records the generation with it.
    std::uint64_t Generation() const { return generation_; }

    // Bytes written to and read from the file so far (the work of the
    // frame walk, which should follow what changed).
    std::uint64_t BytesWritten() const { return bytesWritten_; }
    std::uint64_t BytesRead() const { return bytesRead_; }

private:
    bool Open(bool create);
    // Writes the pieces from offset on; counts what was written.
    bool WritePieces(std::uint64_t offset, std::span<const Piece> pieces);
    void ForgetReadAhead();

    std::filesystem::path path_;
    Descriptor fd_ = kNoDescriptor;
    // What the file holds as far as this object knows (it alone writes it).
    std::uint64_t size_ = 0;
    // The bytes read ahead: [readAt_, readEnd_) of the buffer, which holds
    // the file from offset readOffset_ - readEnd_ on. Kept, so reading
    // frames of one size allocates nothing.
    std::vector<std::uint8_t> readBuffer_;
    std::vector<WriteBuffer> buffers_;  // a gathered write's buffers, kept between writes
    std::size_t readAt_ = 0;
    std::size_t readEnd_ = 0;
    std::uint64_t readOffset_ = 0;  // where the next read from the file starts
    bool readToEnd_ = false;
    std::uint64_t identity_;
    std::uint64_t generation_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::uint64_t bytesRead_ = 0;
};

}  // namespace imaging
