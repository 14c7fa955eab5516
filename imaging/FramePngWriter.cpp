#include "FramePngWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "Error.h"

namespace imaging {
namespace {

// Row bytes per band: small enough that a change of a few rows costs little,
// large enough that the chunk and block headers stay a tiny share.
constexpr std::size_t kBandBytes = 16384;
// Most bytes of one stored deflate block.
constexpr std::size_t kStoredMax = 65535;
// Files up to this size are written from one buffer.
constexpr std::size_t kJoinedBytes = 16384;

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// zlib's sums take a 32-bit length; longer runs go in pieces.
template <typename Sum>
std::uint32_t SumInPieces(Sum sum, std::uint32_t value, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        value = static_cast<std::uint32_t>(sum(value, data, step));
        data += step;
        n -= step;
    }
    return value;
}

std::uint32_t Crc(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    return SumInPieces(crc32, crc, data, n);
}

std::uint32_t Adler(std::uint32_t adler, const std::uint8_t* data, std::size_t n) {
    return SumInPieces(adler32, adler, data, n);
}

// Appends a whole chunk (length, type, data, CRC).
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n) {
    PutBE32(out, static_cast<std::uint32_t>(n));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    PutBE32(out, Crc(0, out.data() + start, out.size() - start));
}

// The stored block header before a piece of n bytes.
void StoredHeader(std::uint8_t header[5], std::size_t n, bool final) {
    header[0] = final ? 1 : 0;
    header[1] = static_cast<std::uint8_t>(n);
    header[2] = static_cast<std::uint8_t>(n >> 8);
    header[3] = static_cast<std::uint8_t>(~n);
    header[4] = static_cast<std::uint8_t>(~n >> 8);
}

// Calls piece(header, data, n) for each stored block of a band's bytes.
template <class Piece>
void ForEachStored(const std::uint8_t* data, std::size_t n, bool lastBand, Piece&& piece) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t size = std::min(kStoredMax, n - done);
        std::uint8_t header[5];
        StoredHeader(header, size, lastBand && done + size == n);
        piece(header, data + done, size);
        done += size;
    }
}

}  // namespace

void FramePngWriter::Clear() {
    width_ = height_ = 0;
    rows_ = {};
    bands_ = {};
    head_ = {};
    headColourCount_ = 0;
    out_ = {};
    joined_ = {};
}

void FramePngWriter::WriteHead(int width, int height) {
    const int colours = headColourCount_;
    // assign, and a fixed array below: g++ 12 at -O3 warns falsely (array
    // bounds) about inserting into the buffer just cleared and about a small
    // vector grown byte by byte.
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    head_.assign(std::begin(kSignature), std::end(kSignature));
    std::uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0,
                             8, 3, 0, 0, 0};  // 8 bits, palette, deflate, no filtering, no interlace
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
    }
    PutChunk(head_, "IHDR", ihdr, sizeof ihdr);
    std::uint8_t plte[768];
    std::uint8_t trns[256];
    int transparentEntries = 0;
    for (int i = 0; i < colours; ++i) {
        const Rgba c = Channels(headColours_[static_cast<std::size_t>(i)]);
        plte[3 * i] = c.r;
        plte[3 * i + 1] = c.g;
        plte[3 * i + 2] = c.b;
        trns[i] = c.a;
        if (c.a != 255) transparentEntries = i + 1;
    }
    PutChunk(head_, "PLTE", plte, static_cast<std::size_t>(colours) * 3);
    if (transparentEntries > 0) PutChunk(head_, "tRNS", trns, static_cast<std::size_t>(transparentEntries));
    static constexpr std::uint8_t kZlibHeader[2] = {0x78,
                                                    0x01};  // deflate, 32 KiB window, no preset dictionary
    PutChunk(head_, "IDAT", kZlibHeader, 2);
}

void FramePngWriter::Write(FrameFile& file, const FramePicture& picture) {
    if (picture.Empty() || !picture.indexed || picture.indices.size() < picture.PixelCount())
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).Because(Error(ErrorCode::EmptyPicture)));
    const std::size_t w = static_cast<std::size_t>(picture.width);
    const std::size_t rowBytes = w + 1;
    const int height = picture.height;
    const bool fresh = picture.width != width_ || height != height_;
    if (fresh) {
        width_ = picture.width;
        height_ = height;
        bandRows_ = static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowBytes));
        rows_.assign(rowBytes * static_cast<std::size_t>(height), 0);
        bands_.assign(static_cast<std::size_t>((height + bandRows_ - 1) / bandRows_), Band{});
    }

    // Rows are compared with the last picture's; a band is summed again only
    // when one of its rows changed.
    const std::size_t bandCount = bands_.size();
    for (std::size_t b = 0; b < bandCount; ++b) {
        const int first = static_cast<int>(b) * bandRows_;
        const int last = std::min(height, first + bandRows_);
        bool changed = fresh;
        for (int y = first; y < last; ++y) {
            std::uint8_t* row = rows_.data() + static_cast<std::size_t>(y) * rowBytes;
            const std::uint8_t* src = picture.indices.data() + static_cast<std::size_t>(y) * w;
            if (!changed && std::memcmp(row + 1, src, w) == 0) continue;
            changed = true;
            std::memcpy(row + 1, src, w);
        }
        if (!changed) continue;
        ++bandsSummed_;
        const std::uint8_t* data = rows_.data() + static_cast<std::size_t>(first) * rowBytes;
        const std::size_t n = static_cast<std::size_t>(last - first) * rowBytes;
        Band& band = bands_[b];
        band.adler = Adler(1, data, n);
        static const std::uint32_t kTypeCrc = Crc(0, reinterpret_cast<const std::uint8_t*>("IDAT"), 4);
        std::uint32_t crc = kTypeCrc;
        ForEachStored(data, n, b + 1 == bandCount,
                      [&crc](const std::uint8_t* header, const std::uint8_t* d, std::size_t size) {
                          crc = Crc(crc, header, 5);
                          crc = Crc(crc, d, size);
                      });
        band.crc = crc;
    }

    // The chunks before the image data change only with the size and the
    // colours, mostly never within a file: they and their sums are kept.
    const int colours = std::clamp(picture.colourCount, 1, 256);
    if (fresh || colours != headColourCount_ ||
        !std::equal(picture.colours.begin(), picture.colours.begin() + colours, headColours_.begin())) {
        headColourCount_ = colours;
        std::copy(picture.colours.begin(), picture.colours.begin() + colours, headColours_.begin());
        WriteHead(picture.width, height);
    }
    // The file is written in one go from pieces: the small parts (chunk
    // heads, block heads, sums) from one buffer, reserved whole first so
    // pieces can point into it while it fills, the rows from where they are.
    const auto bandBytes = [&](std::size_t b) {
        const int first = static_cast<int>(b) * bandRows_;
        return static_cast<std::size_t>(std::min(height, first + bandRows_) - first) * rowBytes;
    };
    std::size_t smallParts = 16 + 12;  // the sum's chunk and the end chunk
    for (std::size_t b = 0; b < bandCount; ++b) smallParts += 12 + 5 * ((bandBytes(b) + kStoredMax - 1) / kStoredMax);
    out_.clear();
    out_.reserve(smallParts);
    pieces_.assign(1, FrameFile::Piece{head_.data(), head_.size()});
    std::size_t total = head_.size();
    const auto piece = [&](const std::uint8_t* data, std::size_t size) {
        pieces_.push_back(FrameFile::Piece{data, size});
        total += size;
    };
    std::size_t glued = 0;  // of out_, not yet in a piece
    const auto glue = [&] {
        if (out_.size() > glued) piece(out_.data() + glued, out_.size() - glued);
        glued = out_.size();
    };
    std::uint32_t adler = 1;
    for (std::size_t b = 0; b < bandCount; ++b) {
        const std::size_t start = static_cast<std::size_t>(b) * static_cast<std::size_t>(bandRows_) * rowBytes;
        const std::size_t n = bandBytes(b);
        adler = static_cast<std::uint32_t>(adler32_combine(adler, bands_[b].adler, static_cast<z_off_t>(n)));
        const std::size_t blocks = (n + kStoredMax - 1) / kStoredMax;
        PutBE32(out_, static_cast<std::uint32_t>(n + 5 * blocks));
        out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
        ForEachStored(rows_.data() + start, n, b + 1 == bandCount,
                      [&](const std::uint8_t* header, const std::uint8_t* d, std::size_t size) {
                          out_.insert(out_.end(), header, header + 5);
                          glue();
                          piece(d, size);
                      });
        PutBE32(out_, bands_[b].crc);
    }
    std::uint8_t trailer[4];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
    PutChunk(out_, "IDAT", trailer, 4);
    // The end chunk is always the same twelve bytes.
    static constexpr std::uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    out_.insert(out_.end(), std::begin(kEnd), std::end(kEnd));
    assert(out_.size() == smallParts);  // so it never moved under the pieces
    glue();

    // A small file is put together first: the system copies one piece
    // faster than several small ones.
    if (total <= kJoinedBytes) {
        joined_.clear();
        for (const FrameFile::Piece& piece : pieces_) joined_.insert(joined_.end(), piece.data, piece.data + piece.size);
        pieces_.assign(1, FrameFile::Piece{joined_.data(), joined_.size()});
    }
    if (!file.Replace(pieces_))
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).System(errno != 0 ? errno : EIO));
}

void FramePngWriter::Write(const std::filesystem::path& path, const FramePicture& picture) {
    FrameFile file(path);
    Write(file, picture);
}

}  // namespace imaging
