// Bytes of a frame store kept compactly: LZ4 in independent blocks, held in
// memory or moved to a spill file, read back with checks that refuse damaged
// or truncated data. The one packing of the GIF frame cache's canvases and of
// the checkpoints and kept frames of other animations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/files/SpillFile.h"

namespace imaging {

class PackedBytes {
public:
    // Hands out count bytes of the input from offset on: a pointer into the
    // input itself, or buffer (room for count bytes) filled with them.
    using Fill =
        std::function<const std::uint8_t*(std::size_t offset, std::size_t count, std::uint8_t* buffer)>;

    // Packs size bytes of input that fill hands out block by block. Reuses
    // scratch (about two blocks) between calls to avoid allocating per frame.
    // Throws ImagingError(FrameNotStored) when LZ4 fails.
    static PackedBytes Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch);
    static PackedBytes Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch);

    // Writes the RawSize() bytes packed to out. Throws ImagingError:
    // StoredFrameUnreadable when spilled bytes cannot be read back,
    // StoredFrameDamaged when they do not unpack to exactly size bytes.
    void Unpack(std::uint8_t* out, std::size_t size) const;

    std::size_t RawSize() const { return rawSize_; }
    // Memory held by the packed bytes (none once spilled).
    std::size_t ByteSize() const { return data_.capacity(); }
    // The packed bytes, in memory or in the spill file.
    std::size_t PackedSize() const { return spill_ != nullptr ? spillSize_ : data_.size(); }
    bool Spilled() const { return spill_ != nullptr; }

    // Moves the packed bytes to the end of file, which must outlive them here.
    // Throws ImagingError as SpillFile::Append does; nothing changes then.
    void SpillTo(SpillFile& file);

private:
    std::vector<std::uint8_t> data_;
    const SpillFile* spill_ = nullptr;  // set when the bytes live in a spill file
    std::uint64_t spillOffset_ = 0;
    std::size_t spillSize_ = 0;
    std::size_t rawSize_ = 0;
};

}  // namespace imaging
