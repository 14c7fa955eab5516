// Where the parts of a frame file lie: the frame writer's layout, which it
// rewrites and the frame reader reads in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace imaging {

// A frame file is an 8-bit palette PNG: the signature, IHDR, PLTE, tRNS
// when a colour is not opaque, then (in the fixed layout) a padding chunk,
// an IDAT chunk of the zlib header, one IDAT chunk per band of rows, an
// IDAT chunk of the zlib sum, and IEND. Each row is a filter byte (none)
// and its indices, in stored deflate blocks of its own, so every byte of a
// row lies where the size of the picture alone says.
struct FramePngLayout {
    // Row bytes per band: small enough that a change of a few rows costs
    // little, large enough that the chunk headers stay a tiny share.
    static constexpr std::size_t kBandBytes = 4096;
    // Most bytes of one stored deflate block.
    static constexpr std::size_t kStoredMax = 65535;
    // From this many bytes of rows on, the chunks before the image data
    // take the same room whatever the colours (a padding chunk fills what
    // the palette leaves), so a change of colours leaves every band where it
    // was; smaller files are written and read whole, and the padding would
    // only cost.
    static constexpr std::uint64_t kFixedFloor = 64 * 1024;
    // The signature, IHDR, the largest PLTE and tRNS, and the padding
    // chunk's length, type and CRC.
    static constexpr std::size_t kFixedHeadBytes = 8 + 25 + (12 + 768) + (12 + 256) + 12;
    // The IDAT chunk of the zlib header.
    static constexpr std::size_t kZlibChunkBytes = 12 + 2;
    // The IDAT chunk of the zlib sum and IEND.
    static constexpr std::size_t kTailBytes = 16 + 12;
    // The padding chunk's type: ancillary, private, safe to copy.
    static constexpr char kPaddingType[5] = "paDd";

    std::size_t rowBytes = 0;   // the filter byte and the indices
    std::size_t rowBlocks = 0;  // stored blocks of a row
    std::size_t rowStored = 0;  // a row as the file holds it, block headers and all
    int height = 0;
    int bandRows = 1;
    std::size_t bandCount = 0;
    bool fixedHead = false;

    FramePngLayout(int width, int pictureHeight)
        : rowBytes(static_cast<std::size_t>(width) + 1),
          rowBlocks((rowBytes + kStoredMax - 1) / kStoredMax),
          rowStored(rowBytes + 5 * rowBlocks),
          height(pictureHeight),
          bandRows(static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowBytes))),
          bandCount(static_cast<std::size_t>((pictureHeight + bandRows - 1) / bandRows)),
          fixedHead(static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(pictureHeight) >=
                    kFixedFloor) {}

    int BandFirstRow(std::size_t band) const { return static_cast<int>(band) * bandRows; }
    int BandEndRow(std::size_t band) const { return std::min(height, BandFirstRow(band) + bandRows); }
    std::size_t BandOf(int row) const { return static_cast<std::size_t>(row / bandRows); }
    // The band's chunk data: its rows with their block headers.
    std::uint64_t BandDataBytes(std::size_t band) const {
        return static_cast<std::uint64_t>(BandEndRow(band) - BandFirstRow(band)) * rowStored;
    }
    // Where the band's chunk starts, after a head of headBytes (the fixed
    // head's when the layout has one).
    std::uint64_t BandOffset(std::size_t band, std::uint64_t headBytes) const {
        return headBytes + kZlibChunkBytes +
               static_cast<std::uint64_t>(band) * (12 + static_cast<std::uint64_t>(bandRows) * rowStored);
    }
    // Where the chunk of the zlib sum starts.
    std::uint64_t SumOffset(std::uint64_t headBytes) const {
        return BandOffset(bandCount - 1, headBytes) + 12 + BandDataBytes(bandCount - 1);
    }
    std::uint64_t FileBytes(std::uint64_t headBytes) const { return SumOffset(headBytes) + kTailBytes; }
    // Bytes of the stored block of a row's piece: all are full but the last.
    std::size_t BlockBytes(std::size_t block) const {
        return block + 1 < rowBlocks ? kStoredMax : rowBytes - (rowBlocks - 1) * kStoredMax;
    }
};

}  // namespace imaging
