// Bytes of a frame store kept compactly: LZ4 in independent blocks, held in
// memory or moved to a spill file, read back with checks that refuse damaged
// or truncated data. The one packing of the GIF frame cache's canvases and of
// the checkpoints and kept frames of other animations.
//
// Every step works a block at a time: packing holds one block of scratch
// (never a packed canvas grown by copies), the packed blocks are held one by
// one, a spill writes them one by one and a read from the spill file reads
// one block at a time, so a 256 MB canvas costs no more than 1 MiB of
// scratch, and a long step can be stopped between two blocks.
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
    // Called after every block packed, unpacked or spilled; it throws to stop
    // the step (ImagingError(Cancelled), say).
    using BlockCheck = std::function<void()>;

    // Where packed blocks go as they are made: memory while hold grants the
    // bytes of each (give takes back what it granted), and once it does not,
    // the spill file, for the blocks held so far and every later one.
    struct Keeping {
        std::function<bool(std::size_t bytes)> hold;
        std::function<void(std::size_t bytes)> give;
        SpillFile* spill = nullptr;
        // Blocks stored as they are, not compressed: for bytes held only a
        // short while when memory is plentiful, where LZ4's time is the cost.
        bool asIs = false;
    };

    // Packs size bytes of input that fill hands out block by block, in
    // memory. Reuses scratch (about two blocks) between calls to avoid
    // allocating per frame. Throws ImagingError(FrameNotStored) when LZ4 fails.
    static PackedBytes Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch,
                            const BlockCheck& check = {});
    static PackedBytes Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                            const BlockCheck& check = {});
    // The same, each block kept as keeping says. Throws ImagingError as
    // SpillFile::Append does too.
    static PackedBytes Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                            const Keeping& keeping, const BlockCheck& check = {});

    // Writes the RawSize() bytes packed to out. Throws ImagingError:
    // StoredFrameUnreadable when spilled bytes cannot be read back,
    // StoredFrameDamaged when they do not unpack to exactly size bytes.
    void Unpack(std::uint8_t* out, std::size_t size, const BlockCheck& check = {}) const;

    std::size_t RawSize() const { return rawSize_; }
    // Memory held by the packed bytes (none once spilled).
    std::size_t ByteSize() const { return memoryBytes_; }
    // The packed bytes, in memory or in the spill file.
    std::size_t PackedSize() const { return packedSize_; }
    bool Spilled() const { return spill_ != nullptr; }

    // Moves the packed bytes to the end of file, which must outlive them here.
    // Throws ImagingError as SpillFile::Append does; nothing changes then.
    void SpillTo(SpillFile& file, const BlockCheck& check = {});

private:
    static PackedBytes Pack(std::size_t size, const Fill& fill, std::vector<std::uint8_t>& scratch,
                            const Keeping* keeping, const BlockCheck& check);
    void Hold(std::vector<std::uint8_t> block);

    // Each block as stored: its 4-byte length (the flag marks a block stored
    // as it is), then its bytes; empty once spilled.
    std::vector<std::vector<std::uint8_t>> blocks_;
    const SpillFile* spill_ = nullptr;  // set when the bytes live in a spill file
    std::uint64_t spillOffset_ = 0;
    std::size_t packedSize_ = 0;
    std::size_t memoryBytes_ = 0;
    std::size_t rawSize_ = 0;
};

}  // namespace imaging
