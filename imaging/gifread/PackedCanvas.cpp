#include "imaging/gifread/PackedCanvas.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/base/FreeMemory.h"

namespace imaging {

namespace {

// Canvases are compressed in independent blocks of this many bytes, each
// stored after its compressed size: the scratch memory is a block's, not a
// whole canvas's (a 65,535 x 255 screen is 33 MB of 16-bit indices).
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Blocks shorter than this are stored as they are, their size marked with
// the flag: LZ4 clears 16 KB of state for every block it compresses, which
// costs more than a tiny canvas saves (70,000 frames of 2 x 2).
constexpr std::size_t kStoredBelow = 512;
constexpr std::uint32_t kStoredFlag = 0x80000000u;

// Compresses bytes of input, which fill writes block by block (offset, count,
// destination), into out.
template <class Fill>
void CompressBlocks(std::size_t bytes, const Fill& fill, std::vector<std::uint8_t>& scratch,
                    std::vector<std::uint8_t>& out) {
    // A small canvas needs no more than its own size.
    const std::size_t block = std::min(kBlockBytes, bytes);
    const int bound = LZ4_compressBound(static_cast<int>(block));
    if (scratch.size() < block + static_cast<std::size_t>(bound))
        scratch.resize(block + static_cast<std::size_t>(bound));
    std::uint8_t* input = scratch.data();
    std::uint8_t* packed = scratch.data() + block;
    out.clear();
    for (std::size_t done = 0; done < bytes; done += block) {
        const std::size_t n = std::min(block, bytes - done);
        const std::uint8_t* from = fill(done, n, input);
        if (n < kStoredBelow) {
            const std::uint32_t length = static_cast<std::uint32_t>(n) | kStoredFlag;
            const auto* lengthBytes = reinterpret_cast<const std::uint8_t*>(&length);
            out.insert(out.end(), lengthBytes, lengthBytes + sizeof length);
            out.insert(out.end(), from, from + n);
            continue;
        }
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(from),
                                              reinterpret_cast<char*>(packed), static_cast<int>(n), bound);
        if (size <= 0) throw ImagingError(Error(ErrorCode::FrameNotStored));
        const auto length = static_cast<std::uint32_t>(size);
        const auto* lengthBytes = reinterpret_cast<const std::uint8_t*>(&length);
        out.insert(out.end(), lengthBytes, lengthBytes + sizeof length);
        out.insert(out.end(), packed, packed + size);
    }
    out.shrink_to_fit();
}

// Copies count bytes from offset on of the area's pixels, row after row,
// into out, narrowing 16-bit indices to 8 bits when bytesPerPixel is 1.
// rowPixels is the area's width, or its whole size when its rows follow each
// other in the canvas.
template <class Source>
const std::uint8_t* Gather(const Source* first, std::size_t canvasWidth, std::size_t rowPixels,
                           int bytesPerPixel, std::size_t offset, std::size_t count, std::uint8_t* out) {
    const auto size = static_cast<std::size_t>(bytesPerPixel);
    std::size_t pixel = offset / size;
    std::size_t left = count / size;
    std::uint8_t* to = out;
    while (left > 0) {
        const std::size_t y = pixel / rowPixels;
        const std::size_t x = pixel % rowPixels;
        const std::size_t take = std::min(left, rowPixels - x);
        const Source* from = first + y * canvasWidth + x;
        if (size == 1) {
            for (std::size_t i = 0; i < take; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
        } else {
            std::memcpy(to, from, take * size);
        }
        to += take * size;
        pixel += take;
        left -= take;
    }
    return out;
}

}  // namespace

PackedCanvas PackedCanvas::Pack(const GifCanvas& canvas, const FrameRect& area, int bytesPerPixel,
                                std::vector<std::uint8_t>& scratch) {
    PackedCanvas packed;
    packed.area_ = area;
    packed.bytesPerPixel_ = static_cast<std::uint8_t>(bytesPerPixel);
    if (!canvas.Direct()) packed.palette_ = canvas.Palette();
    const std::size_t bytes = packed.RawBytes();
    if (bytes == 0) return packed;
    const auto canvasWidth = static_cast<std::size_t>(canvas.Width());
    const std::size_t start =
        static_cast<std::size_t>(area.top) * canvasWidth + static_cast<std::size_t>(area.left);
    // Whole rows follow each other: the area is one run of pixels.
    const bool run = area.left == 0 && static_cast<std::size_t>(area.width) == canvasWidth;
    const std::size_t rowPixels = run ? area.Area() : static_cast<std::size_t>(area.width);
    if (canvas.Direct()) {
        const Pixel* first = canvas.Colours() + start;
        CompressBlocks(
            bytes,
            [&](std::size_t offset, std::size_t count, std::uint8_t* buffer) -> const std::uint8_t* {
                if (run) return reinterpret_cast<const std::uint8_t*>(first) + offset;
                return Gather(first, canvasWidth, rowPixels, 4, offset, count, buffer);
            },
            scratch, packed.data_);
    } else {
        const std::uint16_t* first = canvas.Indices() + start;
        CompressBlocks(
            bytes,
            [&](std::size_t offset, std::size_t count, std::uint8_t* buffer) -> const std::uint8_t* {
                if (run && bytesPerPixel == 2) return reinterpret_cast<const std::uint8_t*>(first) + offset;
                return Gather(first, canvasWidth, rowPixels, bytesPerPixel, offset, count, buffer);
            },
            scratch, packed.data_);
    }
    return packed;
}

bool PackedCanvas::SpillTo(SpillFile& file) {
    if (spill_ != nullptr || data_.empty() || !file.Append(data_.data(), data_.size(), spillOffset_))
        return false;
    spill_ = &file;
    spillSize_ = data_.size();
    FreeMemory(data_);
    return true;
}

void PackedCanvas::Decompress(std::uint8_t* out, std::size_t bytes) const {
    const std::vector<std::uint8_t>* source = &data_;
    std::vector<std::uint8_t> loaded;
    if (spill_ != nullptr) {
        loaded.resize(spillSize_);
        if (!spill_->Read(spillOffset_, loaded.data(), loaded.size()))
            throw ImagingError(Error(ErrorCode::StoredFrameUnreadable));
        source = &loaded;
    }
    const std::uint8_t* in = source->data();
    std::size_t left = source->size();
    for (std::size_t done = 0; done < bytes;) {
        std::uint32_t length = 0;
        if (left < sizeof length) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        std::memcpy(&length, in, sizeof length);
        in += sizeof length;
        left -= sizeof length;
        const std::size_t n = std::min(kBlockBytes, bytes - done);
        if ((length & kStoredFlag) != 0) {
            if ((length & ~kStoredFlag) != n || n > left)
                throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            std::memcpy(out + done, in, n);
            in += n;
            left -= n;
            done += n;
            continue;
        }
        if (length > left) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        const int size =
            LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + done),
                                static_cast<int>(length), static_cast<int>(n));
        if (size < 0 || static_cast<std::size_t>(size) != n)
            throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        in += length;
        left -= length;
        done += n;
    }
    if (left != 0) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
}

void PackedCanvas::Unpack(GifCanvas& canvas) const {
    const std::size_t n = area_.Area();
    if (n != canvas.PixelCount()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    if (bytesPerPixel_ == 4) {
        canvas.PrepareColours();
        Decompress(reinterpret_cast<std::uint8_t*>(canvas.Colours()), n * 4);
        return;
    }
    canvas.PrepareIndices(palette_);
    auto* bytes = reinterpret_cast<std::uint8_t*>(canvas.Indices());
    Decompress(bytes, n * bytesPerPixel_);
    if (bytesPerPixel_ == 2) return;
    // Widen in place from the back: each index moves to twice its offset.
    for (std::size_t i = n; i-- > 0;) {
        const std::uint16_t index = bytes[i];
        std::memcpy(bytes + 2 * i, &index, 2);
    }
}

// The colours of the 8-bit indices: every index is below the palette's
// size, and an 8-bit canvas uses at most its first 256 colours.
void PackedCanvas::ShowColours(FramePicture& picture) const {
    const std::vector<Pixel>& colours = palette_->colours;
    const std::size_t count = std::min<std::size_t>(colours.size(), 256);
    if (picture.colourCount == static_cast<int>(count) &&
        std::equal(colours.begin(), colours.begin() + static_cast<std::ptrdiff_t>(count),
                   picture.colours.begin()))
        return;
    std::copy_n(colours.begin(), count, picture.colours.begin());
    std::fill(picture.colours.begin() + static_cast<std::ptrdiff_t>(count), picture.colours.end(),
              MakePixel(0, 0, 0, 255));
    picture.colourCount = static_cast<int>(count);
}

void PackedCanvas::Present(FramePicture& picture, int width, int height,
                           std::vector<std::uint8_t>& scratch) const {
    const std::size_t n = area_.Area();
    if (area_ != FrameRect{0, 0, width, height}) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    if (bytesPerPixel_ == 1) {
        picture.MakeIndexed(width, height);
        Decompress(picture.indices.data(), n);
        ShowColours(picture);
        return;
    }
    picture.MakeRgba(width, height);
    std::uint8_t* out = picture.rgba.Data();
    if (bytesPerPixel_ == 4) {
        Decompress(out, n * 4);
        return;
    }
    scratch.resize(n * 2);
    Decompress(scratch.data(), n * 2);
    const Pixel* colours = palette_->colours.data();
    const std::uint8_t* in = scratch.data();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t index;
        std::memcpy(&index, in + 2 * i, 2);
        std::memcpy(out + 4 * i, colours + index, 4);
    }
}

void PackedCanvas::Patch(FramePicture& picture, std::vector<std::uint8_t>& scratch) const {
    if (Indexed() != picture.indexed || Clip(area_, picture.width, picture.height) != area_)
        throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    if (Indexed()) ShowColours(picture);
    if (area_.Empty()) return;
    const std::size_t bytes = RawBytes();
    scratch.resize(bytes);
    Decompress(scratch.data(), bytes);
    const auto width = static_cast<std::size_t>(area_.width);
    const auto pictureWidth = static_cast<std::size_t>(picture.width);
    const std::uint8_t* in = scratch.data();
    for (int y = area_.top; y < area_.top + area_.height; ++y) {
        const std::size_t at =
            static_cast<std::size_t>(y) * pictureWidth + static_cast<std::size_t>(area_.left);
        if (bytesPerPixel_ == 1) {
            std::memcpy(picture.indices.data() + at, in, width);
        } else if (bytesPerPixel_ == 4) {
            std::memcpy(picture.rgba.Data() + 4 * at, in, width * 4);
        } else {
            const Pixel* colours = palette_->colours.data();
            std::uint8_t* out = picture.rgba.Data() + 4 * at;
            for (std::size_t i = 0; i < width; ++i) {
                std::uint16_t index;
                std::memcpy(&index, in + 2 * i, 2);
                std::memcpy(out + 4 * i, colours + index, 4);
            }
        }
        in += width * bytesPerPixel_;
    }
}

}  // namespace imaging
