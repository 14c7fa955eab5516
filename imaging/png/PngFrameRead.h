// What the frame file's own reader shares with the libpng codec: the bounds
// every read keeps, and libpng's read for the files it does not take.
#pragma once

#include <cstdint>

#include "imaging/base/FramePicture.h"
#include "imaging/files/FrameFile.h"

namespace imaging {

// Largest width or height accepted when reading; the pixel count is bounded
// again by Bitmap's memory cap.
constexpr std::uint32_t kPngMaxSide = std::uint32_t{1} << 26;

// Most pixels a frame read as indices may have: as many as the largest bitmap.
constexpr std::uint32_t kPngMaxIndexedPixels = std::uint32_t{64} << 20;

// A PNG number: 32 bits, most significant byte first.
inline std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads the frame file from where it stands (its start) with libpng: an
// 8-bit palette PNG without interlacing into indices and colours, any other
// into RGBA. Throws ImagingError.
void ReadFramePngWithLibpng(FrameFile& file, FramePicture& picture);

}  // namespace imaging
