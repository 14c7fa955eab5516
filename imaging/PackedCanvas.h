// A composed canvas stored compactly (checkpoints and the frames of the
// current block): 8-bit indices when every index fits, 16-bit indices or RGBA
// words otherwise, compressed with LZ4, which costs far less than decoding
// the frame again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Bitmap.h"
#include "FramePicture.h"
#include "GifCanvas.h"
#include "SpillFile.h"

namespace imaging {

class PackedCanvas {
public:
    // Reuses scratch between calls to avoid allocating per frame.
    static PackedCanvas Pack(const GifCanvas& canvas, std::vector<std::uint8_t>& scratch);

    // Puts the stored contents back into the canvas (same size).
    void Unpack(GifCanvas& canvas) const;
    // Writes the stored picture as RGBA into picture (of the canvas's size).
    void Expand(Bitmap& picture, std::vector<std::uint8_t>& scratch) const;
    // When every index fits 8 bits: makes picture (width x height, the
    // canvas's size) those indices with their colours, and returns true.
    // Nothing is widened to RGBA. False (picture untouched) otherwise.
    bool ExpandIndexed(FramePicture& picture, int width, int height) const;
    bool HasTransparency() const { return transparent_; }

    // Memory held, apart from the shared palette.
    std::size_t ByteSize() const { return data_.capacity() + sizeof(*this); }
    bool Empty() const { return bytesPerPixel_ == 0; }

    // Moves the compressed bytes into the spill file; false (and nothing
    // changed) when the file cannot take them.
    bool SpillTo(SpillFile& file);

private:
    void Decompress(std::uint8_t* out, std::size_t bytes) const;

    std::vector<std::uint8_t> data_;
    SpillFile* spill_ = nullptr;  // set when the bytes live in a spill file
    std::uint64_t spillOffset_ = 0;
    std::size_t spillSize_ = 0;
    std::shared_ptr<CanvasPalette> palette_;  // null for RGBA words
    std::size_t pixels_ = 0;
    std::uint8_t bytesPerPixel_ = 0;
    bool transparent_ = false;
};

}  // namespace imaging
