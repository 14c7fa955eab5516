#include "imaging/png/FramePngWriter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/base/FreeMemory.h"

namespace imaging {
namespace {

// Files up to this size are put together first and written from one buffer:
// the system copies one piece faster than several small ones.
constexpr std::size_t kJoinedBytes = 16384;

void PutBE32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    PutBE32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}

// libdeflate's sums: the same values as zlib's, several times faster (a
// frame's bands are summed twice, written here and checked when read back).
std::uint32_t Crc(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    return libdeflate_crc32(crc, data, n);
}

std::uint32_t Adler(std::uint32_t adler, const std::uint8_t* data, std::size_t n) {
    return libdeflate_adler32(adler, data, n);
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
void StoredHeader(std::uint8_t* header, std::size_t n, bool final) {
    header[0] = final ? 1 : 0;
    header[1] = static_cast<std::uint8_t>(n);
    header[2] = static_cast<std::uint8_t>(n >> 8);
    header[3] = static_cast<std::uint8_t>(~n);
    header[4] = static_cast<std::uint8_t>(~n >> 8);
}

}  // namespace

void FramePngWriter::FileRecord::MarkStale(std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
        if (isStale[b] != 0) continue;
        isStale[b] = 1;
        stale.push_back(b);
    }
}

void FramePngWriter::Clear() {
    width_ = height_ = 0;
    sumsValid_ = false;
    FreeMemory(bands_);
    FreeMemory(blockHeads_);
    FreeMemory(head_);
    headColourCount_ = 0;
    files_ = {};
    FreeMemory(pieces_);
    FreeMemory(joined_);
}

void FramePngWriter::WriteHead(int width, int height, bool fixed) {
    const int colours = headColourCount_;
    // assign, and a fixed array below: g++ 12 at -O3 warns falsely (array
    // bounds) about inserting into the buffer just cleared and about a small
    // vector grown byte by byte.
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    head_.assign(std::begin(kSignature), std::end(kSignature));
    std::uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0,
                             8, 3, 0, 0, 0};  // 8 bits, palette, deflate, no filtering, no interlace
    PutBE32(ihdr, static_cast<std::uint32_t>(width));
    PutBE32(ihdr + 4, static_cast<std::uint32_t>(height));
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
    if (fixed) {
        // The padding takes what the colours leave of the largest head.
        static constexpr std::uint8_t kZeros[768 + 12 + 256] = {};
        const std::size_t padding = FramePngLayout::kFixedHeadBytes - 12 - head_.size();
        PutChunk(head_, FramePngLayout::kPaddingType, kZeros, padding);
    }
    static constexpr std::uint8_t kZlibHeader[2] = {0x78,
                                                    0x01};  // deflate, 32 KiB window, no preset dictionary
    PutChunk(head_, "IDAT", kZlibHeader, 2);
}

template <class Piece>
void FramePngWriter::ForEachRowPiece(const FramePicture& picture, const FramePngLayout& layout, int y,
                                     Piece&& piece) const {
    const std::size_t w = static_cast<std::size_t>(picture.width);
    const std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(y) * w;
    const bool lastRow = y + 1 == picture.height;
    std::size_t at = 0;
    for (std::size_t j = 0; j < layout.rowBlocks; ++j) {
        const std::array<std::uint8_t, 6>& header =
            lastRow && j + 1 == layout.rowBlocks ? finalHead_ : blockHeads_[j];
        // The first block starts with the row's filter byte.
        const std::size_t indices = layout.BlockBytes(j) - (j == 0 ? 1 : 0);
        piece(header.data(), j == 0 ? std::size_t{6} : std::size_t{5});
        piece(row + at, indices);
        at += indices;
    }
}

void FramePngWriter::SumBand(const FramePicture& picture, const FramePngLayout& layout, std::size_t band) {
    ++bandsSummed_;
    const std::size_t w = static_cast<std::size_t>(picture.width);
    static const std::uint32_t kTypeCrc = Crc(0, reinterpret_cast<const std::uint8_t*>("IDAT"), 4);
    static constexpr std::uint8_t kFilter = 0;
    std::uint32_t crc = kTypeCrc;
    std::uint32_t adler = 1;
    for (int y = layout.BandFirstRow(band); y < layout.BandEndRow(band); ++y) {
        ForEachRowPiece(picture, layout, y,
                        [&crc](const std::uint8_t* data, std::size_t n) { crc = Crc(crc, data, n); });
        adler = Adler(adler, &kFilter, 1);
        adler = Adler(adler, picture.indices.data() + static_cast<std::size_t>(y) * w, w);
    }
    Band& b = bands_[band];
    b.adler = adler;
    PutBE32(b.head, static_cast<std::uint32_t>(layout.BandDataBytes(band)));
    std::memcpy(b.head + 4, "IDAT", 4);
    PutBE32(b.crc, crc);
}

void FramePngWriter::AddBandPieces(const FramePicture& picture, const FramePngLayout& layout, std::size_t first,
                                   std::size_t end) {
    const auto add = [this](const std::uint8_t* data, std::size_t n) {
        pieces_.push_back(FrameFile::Piece{data, n});
    };
    for (std::size_t b = first; b < end; ++b) {
        add(bands_[b].head, 8);
        for (int y = layout.BandFirstRow(b); y < layout.BandEndRow(b); ++y) ForEachRowPiece(picture, layout, y, add);
        add(bands_[b].crc, 4);
    }
}

void FramePngWriter::WriteWhole(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout) {
    const std::uint64_t total = layout.FileBytes(head_.size() - FramePngLayout::kZlibChunkBytes);
    pieces_.clear();
    if (total <= kJoinedBytes) {
        joined_.assign(head_.begin(), head_.end());
        const auto add = [this](const std::uint8_t* data, std::size_t n) {
            joined_.insert(joined_.end(), data, data + n);
        };
        for (std::size_t b = 0; b < layout.bandCount; ++b) {
            add(bands_[b].head, 8);
            for (int y = layout.BandFirstRow(b); y < layout.BandEndRow(b); ++y)
                ForEachRowPiece(picture, layout, y, add);
            add(bands_[b].crc, 4);
        }
        add(tail_.data(), tail_.size());
        pieces_.push_back(FrameFile::Piece{joined_.data(), joined_.size()});
    } else {
        pieces_.push_back(FrameFile::Piece{head_.data(), head_.size()});
        AddBandPieces(picture, layout, 0, layout.bandCount);
        pieces_.push_back(FrameFile::Piece{tail_.data(), tail_.size()});
    }
    if (!file.Replace(pieces_))
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).System(errno != 0 ? errno : EIO));
}

void FramePngWriter::WriteStale(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout,
                                FileRecord& record) {
    const auto write = [&file](std::uint64_t offset, std::span<const FrameFile::Piece> pieces) {
        if (!file.WriteAt(offset, pieces))
            throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).System(errno != 0 ? errno : EIO));
    };
    // The head keeps its length (the fixed layout): only its bytes change.
    if (record.headVersion != headVersion_) {
        const FrameFile::Piece head{head_.data(), head_.size()};
        write(0, std::span<const FrameFile::Piece>(&head, 1));
    }
    if (record.stale.empty()) return;
    const std::uint64_t headBytes = head_.size() - FramePngLayout::kZlibChunkBytes;
    std::sort(record.stale.begin(), record.stale.end());
    // Each run of neighbouring bands in one write; the sum follows the last
    // band, and is a write of its own when that band is not stale.
    const FrameFile::Piece sum{tail_.data(), 16};
    for (std::size_t i = 0; i < record.stale.size();) {
        const std::size_t first = record.stale[i];
        std::size_t end = first + 1;
        while (++i < record.stale.size() && record.stale[i] == end) ++end;
        pieces_.clear();
        AddBandPieces(picture, layout, first, end);
        if (end == layout.bandCount) pieces_.push_back(sum);
        write(layout.BandOffset(first, headBytes), pieces_);
    }
    if (record.stale.back() + 1 != layout.bandCount)
        write(layout.SumOffset(headBytes), std::span<const FrameFile::Piece>(&sum, 1));
}

void FramePngWriter::Write(FrameFile& file, const FramePicture& picture) {
    Write(file, picture, FrameRect{0, 0, picture.width, picture.height});
}

void FramePngWriter::Write(FrameFile& file, const FramePicture& picture, const FrameRect& changed) {
    if (picture.Empty() || !picture.indexed || picture.indices.size() < picture.PixelCount())
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).Because(Error(ErrorCode::EmptyPicture)));
    const FramePngLayout layout(picture.width, picture.height);
    const bool fresh = !sumsValid_ || picture.width != width_ || picture.height != height_;
    if (fresh) StartOver(layout, picture.width, picture.height);
    // Rows [first, end) may differ from the last picture; all of them after a start over.
    const FrameRect area = fresh ? FrameRect{0, 0, picture.width, picture.height}
                                 : Clip(changed, picture.width, picture.height);
    const int first = area.Empty() ? 0 : area.top;
    const int end = area.Empty() ? 0 : area.top + area.height;

    // Only bands with a changed row are summed again.
    sumsValid_ = false;
    if (first < end)
        for (std::size_t b = layout.BandOf(first); b <= layout.BandOf(end - 1); ++b) SumBand(picture, layout, b);
    sumsValid_ = true;

    UpdateHead(picture, layout, fresh);
    UpdateTail(layout);
    const std::size_t firstBand = first < end ? layout.BandOf(first) : 0;
    const std::size_t endBand = first < end ? layout.BandOf(end - 1) + 1 : 0;
    WriteChangedBands(file, picture, layout, firstBand, endBand);
}

void FramePngWriter::StartOver(const FramePngLayout& layout, int width, int height) {
    width_ = width;
    height_ = height;
    bands_.assign(layout.bandCount, Band{});
    blockHeads_.assign(layout.rowBlocks, {});
    for (std::size_t j = 0; j < layout.rowBlocks; ++j) StoredHeader(blockHeads_[j].data(), layout.BlockBytes(j), false);
    finalHead_ = blockHeads_.back();
    finalHead_[0] = 1;
    // Files of another size hold nothing that can be kept.
    for (FileRecord& r : files_) {
        r.Forget();
        r.isStale.assign(layout.bandCount, 0);
        r.stale.clear();
    }
}

void FramePngWriter::UpdateHead(const FramePicture& picture, const FramePngLayout& layout, bool fresh) {
    // The chunks before the image data change only with the size and the
    // colours, mostly never within a file: they and their sums are kept.
    const int colours = std::clamp(picture.colourCount, 1, 256);
    if (fresh || colours != headColourCount_ ||
        !std::equal(picture.colours.begin(), picture.colours.begin() + colours, headColours_.begin())) {
        headColourCount_ = colours;
        std::copy(picture.colours.begin(), picture.colours.begin() + colours, headColours_.begin());
        WriteHead(picture.width, picture.height, layout.fixedHead);
        ++headVersion_;
    }
}

void FramePngWriter::UpdateTail(const FramePngLayout& layout) {
    // The stream's sum from the bands' sums, then the end chunk.
    std::uint32_t adler = 1;
    for (std::size_t b = 0; b < layout.bandCount; ++b) {
        const auto bytes = static_cast<std::uint64_t>(layout.BandEndRow(b) - layout.BandFirstRow(b)) * layout.rowBytes;
        adler = static_cast<std::uint32_t>(adler32_combine(adler, bands_[b].adler, static_cast<z_off_t>(bytes)));
    }
    tail_ = {0, 0, 0, 4, 'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0,
             // The end chunk is always the same twelve bytes.
             0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    PutBE32(tail_.data() + 8, adler);
    PutBE32(tail_.data() + 12, Crc(0, tail_.data() + 4, 8));
}

void FramePngWriter::WriteChangedBands(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout,
                                       std::size_t firstBand, std::size_t endBand) {
    // Every file this writer keeps a record of now differs from the picture
    // in these bands too.
    for (FileRecord& r : files_)
        if (r.identity != 0) r.MarkStale(firstBand, endBand);
    FileRecord* record = nullptr;
    for (FileRecord& r : files_)
        if (r.identity == file.Identity()) record = &r;
    const bool inPlace = layout.fixedHead && record != nullptr && record->generation == file.Generation();
    if (record == nullptr)
        record = &*std::min_element(files_.begin(), files_.end(),
                                    [](const FileRecord& a, const FileRecord& b) { return a.lastUse < b.lastUse; });
    // Until the write is through, nothing is known of the file.
    record->Forget();
    if (inPlace)
        WriteStale(file, picture, layout, *record);
    else
        WriteWhole(file, picture, layout);
    // The file holds the picture now, every band of it.
    for (const std::size_t b : record->stale) record->isStale[b] = 0;
    record->stale.clear();
    record->isStale.resize(layout.bandCount, 0);
    record->identity = file.Identity();
    record->generation = file.Generation();
    record->headVersion = headVersion_;
    record->lastUse = ++writes_;
}

void FramePngWriter::Write(const std::filesystem::path& path, const FramePicture& picture) {
    FrameFile file(path);
    Write(file, picture);
}

}  // namespace imaging
