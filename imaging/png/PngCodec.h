// PNG write and read of RGBA pictures, lossless both ways (the intermediate frame file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/files/FrameFile.h"
#include "imaging/base/FramePicture.h"
#include "imaging/base/FrameRect.h"

namespace imaging {

// Writes the picture as PNG, replacing the file. A palette PNG when the picture
// has at most 256 distinct RGBA colours, RGBA otherwise; fast compression.
// Throws ImagingError (with the system's message) when the file cannot be written.
void WritePng(const std::filesystem::path& path, const Bitmap& picture);
// The same into the frame file. keepGoing, when given, is asked between
// bands of rows of an RGBA picture (the long compression of a large one);
// false stops the write, which throws ImagingError(Cancelled).
void WritePng(FrameFile& file, const Bitmap& picture, const std::function<bool()>& keepGoing = {});

// Reads a PNG file into an RGBA picture. Throws ImagingError when the file is
// missing, unreadable or not a valid PNG.
Bitmap ReadPng(const std::filesystem::path& path);

// The same, reading into picture: when it already has the file's size its
// memory is reused (no allocation, no clearing), which matters when one
// frame after another goes through the same bitmap. On failure picture keeps
// its size but its pixels are unspecified.
void ReadPng(const std::filesystem::path& path, Bitmap& picture);

// Reads a whole PNG held in memory into picture (any colour type and depth
// as RGBA, 16-bit samples scaled). name: what failures name. Throws ImagingError.
void ReadPng(std::span<const std::uint8_t> bytes, Bitmap& picture, const std::filesystem::path& name);

// How a PNG stores its pixels: the colour type (0 grey, 2 RGB, 3 palette,
// 4 grey and alpha, 6 RGBA), the bits a sample (1, 2, 4 or 8; under 8 only
// for grey and palette) and, for a palette, how many entries it has.
struct PngSampleLayout {
    int colourType = 6;
    int bitDepth = 8;
    int paletteSize = 0;
    // Bytes a pixel in the rows handed to EncodePngImageData: one a sample,
    // an index or grey level whole even where the file packs it in fewer bits.
    int PixelBytes() const;
};

// Image data of at most this many bytes filtered (a filter byte a row and
// the rows' bytes) is compressed whole; more is streamed a row at a time.
inline constexpr std::size_t kMostWholeImageData = std::size_t{8} << 20;

// PNG's Paeth predictor of a byte from its left (a), upper (b) and upper-left
// (c) neighbours: whichever is nearest to a + b - c, ties to a, then b.
inline std::uint8_t PaethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// The image data (the zlib stream the IDAT chunks of a PNG hold) of width x
// height pixels, rows stride bytes apart, in layout (depths under 8 packed
// here); filtered as libpng does (per row the filter of least absolute sum
// for 8-bit grey and colour, none for palettes and packed samples). Up to
// mostWhole bytes of filtered rows are compressed whole by libdeflate at
// level (1 to 12; one call, which cannot be stopped), more rows are
// streamed through zlib at level (at most 9), so memory stays a few rows
// beside the output. keepGoing, when given, is asked every few rows; false
// stops with ImagingError(Cancelled). Throws ImagingError.
std::vector<std::uint8_t> EncodePngImageData(const std::uint8_t* rows, int width, int height, std::size_t stride,
                                             const PngSampleLayout& layout, int level,
                                             const std::function<bool()>& keepGoing = {},
                                             std::size_t mostWhole = kMostWholeImageData);
// The same with each row asked of rowAt in turn, from the first (what it
// returns is read before the next row is asked for, so one buffer will do).
// An exception of rowAt reaches the caller.
using PngRowSource = std::function<const std::uint8_t*(int y)>;
std::vector<std::uint8_t> EncodePngImageData(const PngRowSource& rowAt, int width, int height,
                                             const PngSampleLayout& layout, int level,
                                             const std::function<bool()>& keepGoing = {},
                                             std::size_t mostWhole = kMostWholeImageData);

// Writes a frame: an indexed one as a palette PNG straight from its indices
// and colours (nothing is counted), an RGBA one as WritePng above.
void WritePng(const std::filesystem::path& path, const FramePicture& picture);

// Reads a frame file this process has just written: an 8-bit palette PNG
// without interlacing into indices and colours, any other PNG into RGBA.
// Chunk CRCs and the zlib sum are not checked (they would only repeat the
// writer's sums); structure and sizes are. Buffers of picture are reused.
void ReadFramePng(const std::filesystem::path& path, FramePicture& picture);
// The same from the frame file. Its frame writer's own files (stored blocks,
// no filtering) are read without libpng.
void ReadFramePng(FrameFile& file, FramePicture& picture);
// The same where picture holds a frame that the file's frame differs from
// only in changed (the frame read before it): where the file is the frame
// writer's in its fixed layout (FramePngLayout.h) for the picture's size,
// only its head and the bands of the changed rows are read, and unlike a
// whole read every chunk read is checked against its CRC (and every stored
// block header), so a damaged part fails the read. The rows outside are
// taken as picture holds them: the caller vouches that nothing but the
// frame writer touched the file since it wrote this frame. Any other file
// is read whole.
void ReadFramePng(FrameFile& file, FramePicture& picture, const FrameRect& changed);

}  // namespace imaging
