/*
 * Turns the pixels of a canvas rectangle into one packed run of bytes and puts them back into a
 * canvas or a picture. Pack records the area, the bytes per pixel and, for indexed canvases, the
 * shared palette, then hands the store a callback that supplies any byte range it asks for.
 * Unpack, Present and Patch read those fields to choose the form: one byte is an index the picture
 * keeps, two an index looked up for RGBA pictures, four a colour copied through.
 */
#include "imaging/gifread/PackedCanvas.h"

#include <algorithm>
#include <cstring>

#include "imaging/base/Error.h"

namespace imaging {

namespace {

// Copies count bytes from offset on of the area's pixels, row after row,
// into out, narrowing 16-bit indices to 8 bits when bytesPerPixel is 1.
// rowPixels is the area's width, or its whole size when its rows follow each
// other in the canvas.
template <class Source>
const std::uint8_t* Gather(const Source* first, std::size_t canvasWidth, std::size_t rowPixels,
                           int bytesPerPixel, std::size_t offset, std::size_t count, std::uint8_t* out) {
    // Offset and count are in bytes and must be multiples of bytesPerPixel, as these divisions
    // drop a remainder. With rows of 10 pixels, 2 bytes each, offset 50 and count 20 give pixel 25
    // and 10 pixels left: 5 from row 2 starting at x 5, then 5 from the start of row 3.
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
    // A direct canvas leaves the palette null, so only the 1 and 2 byte forms may look colours up.
    if (!canvas.Direct()) packed.palette_ = canvas.Palette();
    const std::size_t bytes = packed.RawBytes();
    // An empty area returns with its form and palette already set, so Empty() is false for it and
    // Patch can still use the palette.
    if (bytes == 0) return packed;
    const auto canvasWidth = static_cast<std::size_t>(canvas.Width());
    const std::size_t start =
        static_cast<std::size_t>(area.top) * canvasWidth + static_cast<std::size_t>(area.left);
    // Whole rows follow each other: the area is one run of pixels.
    const bool run = area.left == 0 && static_cast<std::size_t>(area.width) == canvasWidth;
    // For a run, the whole area counts as one row, so Gather's y stays 0 and one pass covers any
    // range.
    const std::size_t rowPixels = run ? area.Area() : static_cast<std::size_t>(area.width);
    if (canvas.Direct()) {
        const Pixel* first = canvas.Colours() + start;
        packed.bytes_ = PackedBytes::Pack(
            bytes,
            [&](std::size_t offset, std::size_t count, std::uint8_t* buffer) -> const std::uint8_t* {
                // The canvas's own memory already has the wanted layout, so a pointer into it is
                // returned and buffer stays unused. The bytes must therefore be read through the
                // returned pointer.
                if (run) return reinterpret_cast<const std::uint8_t*>(first) + offset;
                return Gather(first, canvasWidth, rowPixels, 4, offset, count, buffer);
            },
            scratch);
    } else {
        const std::uint16_t* first = canvas.Indices() + start;
        packed.bytes_ = PackedBytes::Pack(
            bytes,
            [&](std::size_t offset, std::size_t count, std::uint8_t* buffer) -> const std::uint8_t* {
                // One byte a pixel has to go through Gather even for a run, because the canvas
                // holds 16-bit indices that need narrowing.
                if (run && bytesPerPixel == 2) return reinterpret_cast<const std::uint8_t*>(first) + offset;
                return Gather(first, canvasWidth, rowPixels, bytesPerPixel, offset, count, buffer);
            },
            scratch);
    }
    return packed;
}

void PackedCanvas::Unpack(GifCanvas& canvas) const {
    const std::size_t n = area_.Area();
    if (n != canvas.PixelCount()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    if (bytesPerPixel_ == 4) {
        canvas.PrepareColours();
        bytes_.Unpack(reinterpret_cast<std::uint8_t*>(canvas.Colours()), n * 4);
        return;
    }
    canvas.PrepareIndices(palette_);
    auto* bytes = reinterpret_cast<std::uint8_t*>(canvas.Indices());
    // With one byte a pixel this fills only the first half of the canvas's index memory, n of its
    // 2n bytes.
    bytes_.Unpack(bytes, n * bytesPerPixel_);
    if (bytesPerPixel_ == 2) return;
    // Widen in place from the back: each index moves to twice its offset.
    for (std::size_t i = n; i-- > 0;) {
        // Going forwards, writing index 0 to bytes 0 and 1 would destroy index 1 before it was
        // read. With n = 3, index 2 goes to bytes 4 and 5, then index 1 to bytes 2 and 3. The
        // local copy matters at i = 0, where source and target overlap.
        const std::uint16_t index = bytes[i];
        std::memcpy(bytes + 2 * i, &index, 2);
    }
}

// The colours of the 8-bit indices: every index is below the palette's
// size, and an 8-bit canvas uses at most its first 256 colours.
void PackedCanvas::ShowColours(FramePicture& picture) const {
    const std::vector<Pixel>& colours = palette_->colours;
    const std::size_t count = std::min<std::size_t>(colours.size(), 256);
    // The count is compared too: a palette of 2 colours matching the first 2 of a picture's 4 must
    // still have the other entries reset below.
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
    // The area must start at the origin and have exactly the requested size, since the bytes are
    // unpacked straight into the picture without row offsets.
    if (area_ != FrameRect{0, 0, width, height}) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    if (bytesPerPixel_ == 1) {
        picture.MakeIndexed(width, height);
        bytes_.Unpack(picture.indices.data(), n);
        ShowColours(picture);
        return;
    }
    picture.MakeRgba(width, height);
    std::uint8_t* out = picture.rgba.Data();
    if (bytesPerPixel_ == 4) {
        bytes_.Unpack(out, n * 4);
        return;
    }
    // 16-bit indices are unpacked to scratch first, as each becomes a 4-byte colour in the
    // picture.
    scratch.resize(n * 2);
    bytes_.Unpack(scratch.data(), n * 2);
    const Pixel* colours = palette_->colours.data();
    const std::uint8_t* in = scratch.data();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t index;
        // Copied with memcpy because scratch is a plain byte buffer, which keeps the read free of
        // alignment and aliasing rules.
        std::memcpy(&index, in + 2 * i, 2);
        std::memcpy(out + 4 * i, colours + index, 4);
    }
}

void PackedCanvas::Patch(FramePicture& picture, std::vector<std::uint8_t>& scratch) const {
    // The form must match because the rows are written into either the indices or the RGBA words,
    // and an area that clipping would change would reach outside the picture.
    if (Indexed() != picture.indexed || Clip(area_, picture.width, picture.height) != area_)
        throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    // Done before the empty check, so a patch without pixels still brings the picture's colours up
    // to date.
    if (Indexed()) ShowColours(picture);
    if (area_.Empty()) return;
    const std::size_t bytes = RawBytes();
    scratch.resize(bytes);
    bytes_.Unpack(scratch.data(), bytes);
    const auto width = static_cast<std::size_t>(area_.width);
    const auto pictureWidth = static_cast<std::size_t>(picture.width);
    const std::uint8_t* in = scratch.data();
    for (int y = area_.top; y < area_.top + area_.height; ++y) {
        // Counted in pixels, hence the factor 4 for RGBA below. In a picture 100 wide, left 3 and
        // row 2 give 203, which is byte 812 of the RGBA data.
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
