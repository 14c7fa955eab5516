// The frame file's reader of its own layout (FramePngLayout.h), without
// libpng: ReadFramePng of PngCodec.h for frame files. Whatever it does not
// take is libpng's to read.
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/png/PngCodec.h"
#include "imaging/png/PngFrameRead.h"

namespace imaging {
namespace {

ImagingError SystemFailure(const FrameFile& file, int errnum) {
    return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).System(errnum != 0 ? errnum : EIO));
}

ImagingError Damaged(const FrameFile& file, const char* what) {
    return ImagingError(
        Error(ErrorCode::ReadFailed, file.Path()).Because(Error(ErrorCode::PngDamaged).Detail(what)));
}

ImagingError Truncated(const FrameFile& file) {
    return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).Because(Error(ErrorCode::PngTruncated)));
}

// The picture's zlib stream, read across its IDAT chunks: the stored blocks
// the frame writer makes, nothing else.
class StoredStream {
public:
    StoredStream(FrameFile& file, std::uint32_t firstChunk) : file_(file), chunkLeft_(firstChunk) {}

    // Copies the next n bytes of the stream's data to out; false where the
    // stream is not what the frame writer makes or ends first. Throws
    // ImagingError when the system fails (and so do the others).
    bool Take(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (blockLeft_ == 0) {
                std::uint8_t head[5];
                if (final_ || !Raw(head, 5)) return false;
                // Stored (type 0), its length and that length's complement.
                if ((head[0] & 0x06) != 0) return false;
                final_ = (head[0] & 1) != 0;
                blockLeft_ = head[1] | std::size_t{head[2]} << 8;
                if ((head[3] | std::size_t{head[4]} << 8) != (~blockLeft_ & 0xFFFF)) return false;
                continue;
            }
            const std::size_t step = std::min(n, blockLeft_);
            if (!Raw(out, step)) return false;
            out += step;
            n -= step;
            blockLeft_ -= step;
        }
        return true;
    }

    // The zlib header: deflate with a window, no preset dictionary.
    bool Header() {
        std::uint8_t head[2];
        if (!Raw(head, 2)) return false;
        return (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && (head[0] << 8 | head[1]) % 31 == 0 &&
               (head[1] & 0x20) == 0;
    }

    // True when the last block read was the final one and is used up.
    bool AtEnd() const { return final_ && blockLeft_ == 0; }
    // Skips bytes of the stream as they are (the zlib sum after the blocks).
    bool Skip(std::size_t n) { return Raw(nullptr, n); }

private:
    // The stream's bytes as they are, moving on to the next IDAT chunk when
    // one is used up.
    bool Raw(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (chunkLeft_ == 0) {
                std::span<const std::uint8_t> bytes;
                // The CRC of the chunk behind, then the next chunk's length and type.
                if (!Next(12, 12, bytes) || bytes.size() < 12) return false;
                if (std::memcmp(bytes.data() + 8, "IDAT", 4) != 0) return false;
                chunkLeft_ = BigEndian32(bytes.data() + 4);
                if (chunkLeft_ > 0x7FFFFFFFu) return false;
                continue;
            }
            std::span<const std::uint8_t> bytes;
            if (!Next(1, std::min<std::size_t>(n, chunkLeft_), bytes) || bytes.empty()) return false;
            if (out) {
                std::memcpy(out, bytes.data(), bytes.size());
                out += bytes.size();
            }
            n -= bytes.size();
            chunkLeft_ -= static_cast<std::uint32_t>(bytes.size());
        }
        return true;
    }

    bool Next(std::size_t least, std::size_t most, std::span<const std::uint8_t>& bytes) {
        if (!file_.Next(least, most, bytes)) throw SystemFailure(file_, errno);
        return true;
    }

    FrameFile& file_;
    std::uint32_t chunkLeft_;
    std::size_t blockLeft_ = 0;
    bool final_ = false;
};

// The picture's colours from a palette and its transparency. The colours of
// the frames of a file mostly stay; the table of the last ones is kept.
void SetFrameColours(FramePicture& picture, const std::uint8_t* palette, int paletteSize,
                     const std::uint8_t* alpha, int alphaSize) {
    struct Colours {
        int paletteSize = 0;
        int alphaSize = 0;
        std::uint8_t palette[768] = {};
        std::uint8_t alpha[256] = {};
        std::array<Pixel, 256> table{};
    };
    thread_local Colours last;
    const std::size_t paletteBytes = static_cast<std::size_t>(paletteSize) * 3;
    // A file without tRNS (or PLTE) gives no table at all: the library's
    // copies are never asked to read from a null pointer, even for no bytes.
    const std::size_t alphaBytes = static_cast<std::size_t>(alphaSize);
    if (last.paletteSize != paletteSize || last.alphaSize != alphaSize ||
        (paletteBytes > 0 && std::memcmp(last.palette, palette, paletteBytes) != 0) ||
        (alphaBytes > 0 && std::memcmp(last.alpha, alpha, alphaBytes) != 0)) {
        last.paletteSize = paletteSize;
        last.alphaSize = alphaSize;
        if (paletteBytes > 0) std::memcpy(last.palette, palette, paletteBytes);
        if (alphaBytes > 0) std::memcpy(last.alpha, alpha, alphaBytes);
        for (int i = 0; i < 256; ++i) {
            last.table[static_cast<std::size_t>(i)] =
                i < paletteSize ? MakePixel(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2],
                                            i < alphaSize ? alpha[i] : 255)
                                : MakePixel(0, 0, 0, 255);
        }
    }
    picture.colours = last.table;
    picture.colourCount = paletteSize;
}

// The palette and its transparency as a frame file holds them.
struct FileColours {
    std::uint8_t palette[768];
    int paletteSize = 0;
    std::uint8_t alpha[256];
    int alphaSize = 0;
};

// Reads the chunks between IHDR and the image data, next pointing to the
// length and type of the first of them: the palette, its transparency and
// the writer's padding, nothing else. Sets idatLength to the length of the
// first IDAT chunk, whose type has been read. False where they are not the
// frame writer's; throws ImagingError when the system fails.
bool ReadColourChunks(FrameFile& file, const std::uint8_t* next, FileColours& colours,
                      std::uint32_t& idatLength) {
    bool hasAlpha = false;
    bool hasPadding = false;
    std::uint32_t length = BigEndian32(next);
    std::uint8_t type[4];
    std::memcpy(type, next + 4, 4);
    std::span<const std::uint8_t> bytes;
    while (std::memcmp(type, "IDAT", 4) != 0) {
        const bool isPalette = std::memcmp(type, "PLTE", 4) == 0;
        const bool isAlpha = std::memcmp(type, "tRNS", 4) == 0;
        if (isPalette && (colours.paletteSize > 0 || length == 0 || length % 3 != 0 || length > 768))
            return false;
        if (isAlpha && (colours.paletteSize == 0 || hasAlpha || hasPadding ||
                        length > static_cast<std::uint32_t>(colours.paletteSize)))
            return false;
        // The writer's padding, which keeps the image data in place whatever the colours.
        const bool isPadding = std::memcmp(type, FramePngLayout::kPaddingType, 4) == 0;
        if (isPadding && (colours.paletteSize == 0 || hasPadding || length > FramePngLayout::kFixedHeadBytes))
            return false;
        if (!isPalette && !isAlpha && !isPadding) return false;
        // The chunk's data, its CRC, the next chunk's length and type.
        if (!file.Next(length + 12, length + 12, bytes)) throw SystemFailure(file, errno);
        if (bytes.size() < length + 12) return false;
        if (isPalette) {
            std::memcpy(colours.palette, bytes.data(), length);
            colours.paletteSize = static_cast<int>(length / 3);
        } else if (isPadding) {
            hasPadding = true;
        } else {
            std::memcpy(colours.alpha, bytes.data(), length);
            colours.alphaSize = static_cast<int>(length);
            hasAlpha = true;
        }
        length = BigEndian32(bytes.data() + length + 4);
        std::memcpy(type, bytes.data() + (bytes.size() - 4), 4);
    }
    if (colours.paletteSize == 0 || length > 0x7FFFFFFFu) return false;
    idatLength = length;
    return true;
}

// Reads the rows of a picture of width x height from the image data, the
// first IDAT chunk's length and type read, into picture's indices. False
// where the data are not the frame writer's stored blocks of rows; throws
// ImagingError when the system fails.
bool ReadStoredRows(FrameFile& file, std::uint32_t idatLength, std::uint32_t width, std::uint32_t height,
                    FramePicture& picture) {
    StoredStream stream(file, idatLength);
    if (!stream.Header()) return false;
    picture.MakeIndexed(static_cast<int>(width), static_cast<int>(height));
    std::uint8_t* row = picture.indices.data();
    for (std::uint32_t y = 0; y < height; ++y, row += width) {
        std::uint8_t filter = 0;
        if (!stream.Take(&filter, 1) || filter != 0 || !stream.Take(row, width)) return false;
    }
    // The rows end the stream, whose sum follows (not checked); the chunks
    // after it are never needed.
    return stream.AtEnd() && stream.Skip(4);
}

// Reads the frame file as the frame writer makes it: an 8-bit palette PNG
// without interlacing whose image data are stored deflate blocks of rows
// without filtering, with no chunks but the palette and its transparency
// before them. Its indices are copied out as they stand; libpng would take
// as long to set itself up as this takes for a small frame. Anything else
// (another kind of PNG, a damaged file) is libpng's to read or refuse.
// Chunk CRCs and the zlib sum are not checked: they only repeat the sums
// just computed by the writer. False where the file is not such a file;
// throws ImagingError when the system fails.
bool ReadOwnFrame(FrameFile& file, FramePicture& picture) {
    std::span<const std::uint8_t> bytes;
    // Signature, IHDR (length, type, 13 bytes, CRC), and the next chunk's length and type.
    if (!file.Next(8 + 25 + 8, 8 + 25 + 8, bytes)) throw SystemFailure(file, errno);
    if (bytes.size() < 41 || png_sig_cmp(bytes.data(), 0, 8) != 0) return false;
    const std::uint8_t* ihdr = bytes.data() + 8;
    if (BigEndian32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    const std::uint32_t width = BigEndian32(ihdr + 8);
    const std::uint32_t height = BigEndian32(ihdr + 12);
    // 8 bits, palette, deflate, the basic filters, no interlacing.
    if (ihdr[16] != 8 || ihdr[17] != 3 || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) return false;
    if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide ||
        height > kPngMaxIndexedPixels / width)
        return false;
    FileColours colours;
    std::uint32_t idatLength = 0;
    if (!ReadColourChunks(file, bytes.data() + 33, colours, idatLength)) return false;
    if (!ReadStoredRows(file, idatLength, width, height, picture)) return false;
    SetFrameColours(picture, colours.palette, colours.paletteSize, colours.alpha, colours.alphaSize);
    return true;
}

// The head of a frame file in the fixed layout, read whole, walked chunk by
// chunk.
class FixedHead {
public:
    static constexpr std::size_t kBytes = FramePngLayout::kFixedHeadBytes + FramePngLayout::kZlibChunkBytes;

    // False when the file is shorter than the head or not a PNG; throws
    // ImagingError when the system fails.
    bool Read(FrameFile& file) {
        std::size_t got = 0;
        if (!file.ReadAt(0, head_, kBytes, got)) throw SystemFailure(file, errno);
        return got == kBytes && png_sig_cmp(head_, 0, 8) == 0;
    }

    // Whether the next chunk is of type with a length of at most most, all
    // inside the head; its data and length are then Data() and Length().
    bool Next(const char* type, std::uint32_t most) {
        if (at_ + 12 > kBytes) return false;
        length_ = BigEndian32(head_ + at_);
        if (std::memcmp(head_ + at_ + 4, type, 4) != 0 || length_ > most || at_ + 12 + length_ > kBytes)
            return false;
        data_ = head_ + at_ + 8;
        return true;
    }

    // Checks the chunk Next found against its CRC and moves past it.
    void CheckAndPass(const FrameFile& file) {
        const std::uint32_t crc = libdeflate_crc32(0, head_ + at_ + 4, 4 + std::size_t{length_});
        if (crc != BigEndian32(data_ + length_)) throw Damaged(file, "CRC error");
        at_ += 12 + length_;
    }

    const std::uint8_t* Data() const { return data_; }
    std::uint32_t Length() const { return length_; }
    // Where the chunk Next found ends.
    std::size_t ChunkEnd() const { return at_ + 12 + length_; }

private:
    std::uint8_t head_[kBytes];
    std::size_t at_ = 8;
    const std::uint8_t* data_ = nullptr;
    std::uint32_t length_ = 0;
};

// Reads the head of a frame file in the fixed layout for the picture's size,
// checked whole (lengths, CRCs), and takes the colours from it. False where
// the file's head is not of that layout; throws ImagingError for one of that
// layout that is damaged, and when the system fails.
bool ReadFixedHeadColours(FrameFile& file, FramePicture& picture) {
    FixedHead head;
    if (!head.Read(file)) return false;
    if (!head.Next("IHDR", 13) || head.Length() != 13) return false;
    head.CheckAndPass(file);
    const std::uint8_t* ihdr = head.Data();
    if (BigEndian32(ihdr) != static_cast<std::uint32_t>(picture.width) ||
        BigEndian32(ihdr + 4) != static_cast<std::uint32_t>(picture.height) || ihdr[8] != 8 || ihdr[9] != 3 ||
        ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return false;
    if (!head.Next("PLTE", 768) || head.Length() == 0 || head.Length() % 3 != 0) return false;
    head.CheckAndPass(file);
    const std::uint8_t* palette = head.Data();
    const int paletteSize = static_cast<int>(head.Length() / 3);
    const std::uint8_t* alpha = nullptr;
    int alphaSize = 0;
    if (head.Next("tRNS", static_cast<std::uint32_t>(paletteSize))) {
        head.CheckAndPass(file);
        alpha = head.Data();
        alphaSize = static_cast<int>(head.Length());
    }
    if (!head.Next(FramePngLayout::kPaddingType, FramePngLayout::kFixedHeadBytes) ||
        head.ChunkEnd() != FramePngLayout::kFixedHeadBytes)
        return false;
    head.CheckAndPass(file);
    // The zlib header: deflate, no preset dictionary.
    const auto isZlibHead = [](const std::uint8_t* z) {
        return (z[0] << 8 | z[1]) % 31 == 0 && (z[0] & 0x0F) == 8 && (z[1] & 0x20) == 0;
    };
    if (!head.Next("IDAT", 2) || head.Length() != 2 || !isZlibHead(head.Data())) return false;
    head.CheckAndPass(file);
    SetFrameColours(picture, palette, paletteSize, alpha, alphaSize);
    return true;
}

// Checks one band's IDAT chunk (at chunk, its data n bytes) against its
// length, type and CRC, and copies its rows' indices into picture, each
// stored block header and filter byte checked on the way.
void CopyBand(const FrameFile& file, const FramePngLayout& layout, std::size_t band,
              const std::uint8_t* chunk, FramePicture& picture) {
    const std::uint64_t n = layout.BandDataBytes(band);
    if (BigEndian32(chunk) != n || std::memcmp(chunk + 4, "IDAT", 4) != 0) throw Damaged(file, "IDAT");
    const std::uint32_t crc = libdeflate_crc32(0, chunk + 4, static_cast<std::size_t>(4 + n));
    if (crc != BigEndian32(chunk + 8 + n)) throw Damaged(file, "CRC error");
    const std::size_t w = static_cast<std::size_t>(picture.width);
    std::uint8_t expected[6];
    const std::uint8_t* p = chunk + 8;
    for (int y = layout.BandFirstRow(band); y < layout.BandEndRow(band); ++y) {
        std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t j = 0; j < layout.rowBlocks; ++j) {
            const std::size_t size = layout.BlockBytes(j);
            const bool final = y + 1 == picture.height && j + 1 == layout.rowBlocks;
            expected[0] = final ? 1 : 0;
            expected[1] = static_cast<std::uint8_t>(size);
            expected[2] = static_cast<std::uint8_t>(size >> 8);
            expected[3] = static_cast<std::uint8_t>(~size);
            expected[4] = static_cast<std::uint8_t>(~size >> 8);
            expected[5] = 0;  // the row's filter byte: none
            const std::size_t headBytes = j == 0 ? 6 : 5;
            if (std::memcmp(p, expected, headBytes) != 0) throw Damaged(file, "stored block");
            p += headBytes;
            const std::size_t indices = size - (j == 0 ? 1 : 0);
            std::memcpy(row, p, indices);
            row += indices;
            p += indices;
        }
    }
}

// Reads the bands of the rows [first, end) into picture, a few at a time
// into a buffer kept for the next frame.
void ReadBands(FrameFile& file, const FramePngLayout& layout, int first, int end, FramePicture& picture) {
    thread_local std::vector<std::uint8_t> buffer;
    constexpr std::uint64_t kMostBuffer = 1 << 20;
    const std::size_t lastBand = layout.BandOf(end - 1);
    for (std::size_t band = layout.BandOf(first); band <= lastBand;) {
        std::size_t bands = 1;
        std::uint64_t bytes = 12 + layout.BandDataBytes(band);
        while (band + bands <= lastBand && bytes + 12 + layout.BandDataBytes(band + bands) <= kMostBuffer)
            bytes += 12 + layout.BandDataBytes(band + bands++);
        if (buffer.size() < bytes) buffer.resize(static_cast<std::size_t>(bytes));
        std::size_t got = 0;
        if (!file.ReadAt(layout.BandOffset(band, FramePngLayout::kFixedHeadBytes), buffer.data(),
                         static_cast<std::size_t>(bytes), got))
            throw SystemFailure(file, errno);
        if (got < bytes) throw Truncated(file);
        const std::uint8_t* chunk = buffer.data();
        for (std::size_t b = band; b < band + bands; ++b) {
            CopyBand(file, layout, b, chunk, picture);
            chunk += 12 + layout.BandDataBytes(b);
        }
        band += bands;
    }
}

// Reads the rows [first, end) of a frame file the frame writer made in its
// fixed layout for the picture's size, in place: the head (checked whole:
// size, lengths, CRCs; the colours are taken from it) and the bands of those
// rows (their CRCs, stored block headers and filter bytes), nothing else.
// The rest of picture is left as it is. False where the file's head is not
// of that layout (it is to be read whole); throws ImagingError for a file
// of that layout that is damaged or cut short, and when the system fails.
bool ReadOwnRows(FrameFile& file, FramePicture& picture, int first, int end) {
    const FramePngLayout layout(picture.width, picture.height);
    if (!layout.fixedHead) return false;
    if (!ReadFixedHeadColours(file, picture)) return false;
    if (first < end) ReadBands(file, layout, first, end, picture);
    return true;
}

}  // namespace

void ReadFramePng(FrameFile& file, FramePicture& picture) {
    if (!file.BeginRead()) throw SystemFailure(file, errno);
    if (ReadOwnFrame(file, picture)) return;
    if (!file.BackToStart()) throw SystemFailure(file, errno);
    ReadFramePngWithLibpng(file, picture);
}

void ReadFramePng(FrameFile& file, FramePicture& picture, const FrameRect& changed) {
    // Only a picture of the file's form and size can take a part of it; a
    // change of every row is read whole, without the work of the checks.
    if (picture.indexed && !picture.Empty() && picture.indices.size() >= picture.PixelCount()) {
        const FrameRect area = Clip(changed, picture.width, picture.height);
        const int first = area.Empty() ? 0 : area.top;
        const int end = area.Empty() ? 0 : area.top + area.height;
        if ((first > 0 || end < picture.height) && ReadOwnRows(file, picture, first, end)) return;
    }
    ReadFramePng(file, picture);
}

}  // namespace imaging
