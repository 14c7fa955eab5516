/*
 * Stores a GIF canvas compressed and restores it as a canvas, an indexed picture or a bitmap. Pack
 * chooses the pixel form, 4-byte colours for a direct canvas and otherwise 1- or 2-byte indices
 * beside the palette, and CompressBlocks turns it into a run of length-prefixed blocks. SpillTo
 * can hand that run to a file. Unpack, ExpandIndexed and Expand get it back through Decompress,
 * which reads from either place, and then act on bytesPerPixel_. The writing and reading sides
 * must change together: the run holds no pixel count, format or block count.
 */
#include "PackedCanvas.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "Error.h"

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
// Bit 31 is free for this because a block's packed size stays close to 1 MB at most.
constexpr std::uint32_t kStoredFlag = 0x80000000u;

// Compresses bytes of input, which fill writes block by block (offset, count,
// destination), into out.
template <class Fill>
void CompressBlocks(std::size_t bytes, const Fill& fill, std::vector<std::uint8_t>& scratch,
                    std::vector<std::uint8_t>& out) {
    // A small canvas needs no more than its own size.
    const std::size_t block = std::min(kBlockBytes, bytes);
    // The largest size LZ4 can need for one block, so compression never runs out of room in
    // packed.
    const int bound = LZ4_compressBound(static_cast<int>(block));
    // One buffer serves both halves: block bytes for fill to write into, then bound bytes for
    // LZ4's output. It only grows here, so calls that share scratch seldom allocate.
    if (scratch.size() < block + static_cast<std::size_t>(bound)) scratch.resize(block + static_cast<std::size_t>(bound));
    std::uint8_t* input = scratch.data();
    std::uint8_t* packed = scratch.data() + block;
    out.clear();
    for (std::size_t done = 0; done < bytes; done += block) {
        const std::size_t n = std::min(block, bytes - done);
        // fill may write to input or return a pointer into its own memory, so the code below must
        // read from, not input.
        const std::uint8_t* from = fill(done, n, input);
        if (n < kStoredBelow) {
            // A last block of 124 bytes gets the length word 0x8000007C, followed by the 124 bytes
            // as they are.
            const std::uint32_t length = static_cast<std::uint32_t>(n) | kStoredFlag;
            const auto* lengthBytes = reinterpret_cast<const std::uint8_t*>(&length);
            out.insert(out.end(), lengthBytes, lengthBytes + sizeof length);
            out.insert(out.end(), from, from + n);
            continue;
        }
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(from), reinterpret_cast<char*>(packed),
                                              static_cast<int>(n), bound);
        if (size <= 0) throw ImagingError(Error(ErrorCode::FrameNotStored));
        const auto length = static_cast<std::uint32_t>(size);
        const auto* lengthBytes = reinterpret_cast<const std::uint8_t*>(&length);
        // The length goes out in the machine's own byte order, and Decompress reads it back the
        // same way.
        out.insert(out.end(), lengthBytes, lengthBytes + sizeof length);
        out.insert(out.end(), packed, packed + size);
    }
    out.shrink_to_fit();
}

// For pixels already in their stored form: the lambda points into in, so nothing is copied before
// compression.
void Compress(const std::uint8_t* in, std::size_t bytes, std::vector<std::uint8_t>& scratch,
              std::vector<std::uint8_t>& out) {
    CompressBlocks(
        bytes, [in](std::size_t offset, std::size_t, std::uint8_t*) { return in + offset; }, scratch, out);
}

}  // namespace

PackedCanvas PackedCanvas::Pack(const GifCanvas& canvas, std::vector<std::uint8_t>& scratch) {
    PackedCanvas packed;
    packed.pixels_ = canvas.PixelCount();
    const std::size_t n = packed.pixels_;
    if (canvas.Direct()) {
        packed.bytesPerPixel_ = 4;
        const Pixel* colours = canvas.Colours();
        unsigned transparent = 0;
        // A direct pixel is transparent when its whole value is 0. The results are OR-ed together,
        // so the loop needs no branch.
        for (std::size_t i = 0; i < n; ++i) transparent |= colours[i] == 0;
        packed.transparent_ = transparent != 0;
        Compress(reinterpret_cast<const std::uint8_t*>(colours), n * 4, scratch, packed.data_);
        return packed;
    }
    packed.palette_ = canvas.Palette();
    const std::uint16_t* indices = canvas.Indices();
    const std::uint16_t transparentIndex = packed.palette_->transparent;
    std::uint16_t high = 0;
    unsigned transparent = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The OR of the indices is below 256 exactly when each of them is: 200 | 100 gives 236,
        // while a single 256 sets bit 8 and forces two bytes.
        high |= indices[i];
        transparent |= indices[i] == transparentIndex;
    }
    packed.transparent_ = transparent != 0;
    if (high < 256) {
        // Narrowed a block at a time into scratch, then compressed.
        CompressBlocks(
            n,
            [indices](std::size_t offset, std::size_t count, std::uint8_t* narrow) {
                for (std::size_t i = 0; i < count; ++i) narrow[i] = static_cast<std::uint8_t>(indices[offset + i]);
                return static_cast<const std::uint8_t*>(narrow);
            },
            scratch, packed.data_);
        packed.bytesPerPixel_ = 1;
    } else {
        packed.bytesPerPixel_ = 2;
        Compress(reinterpret_cast<const std::uint8_t*>(indices), n * 2, scratch, packed.data_);
    }
    return packed;
}

bool PackedCanvas::SpillTo(SpillFile& file) {
    // A canvas is spilled once at most. When Append fails, data_ and spill_ are untouched and the
    // canvas still reads from memory.
    if (spill_ != nullptr || !file.Append(data_.data(), data_.size(), spillOffset_)) return false;
    // Only the address is kept, so the file must outlive this canvas.
    spill_ = &file;
    spillSize_ = data_.size();
    data_ = {};
    return true;
}

// Fills exactly bytes bytes of out or throws; after a throw, out may be partly written.
void PackedCanvas::Decompress(std::uint8_t* out, std::size_t bytes) const {
    const std::vector<std::uint8_t>* source = &data_;
    std::vector<std::uint8_t> loaded;
    if (spill_ != nullptr) {
        // A spilled canvas is read afresh on each call; spill_ and data_ stay as they are.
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
        // Repeats the split made by CompressBlocks: 1,048,700 bytes are one block of 1,048,576 and
        // one of 124.
        const std::size_t n = std::min(kBlockBytes, bytes - done);
        if ((length & kStoredFlag) != 0) {
            // A raw block must have the very size expected here, and that many bytes must remain.
            if ((length & ~kStoredFlag) != n || n > left) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
            std::memcpy(out + done, in, n);
            in += n;
            left -= n;
            done += n;
            continue;
        }
        if (length > left) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        const int size = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out + done),
                                             static_cast<int>(length), static_cast<int>(n));
        // LZ4 writes at most n bytes; a shorter result is damage too, as it would leave a gap in
        // out.
        if (size < 0 || static_cast<std::size_t>(size) != n) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
        in += length;
        left -= length;
        done += n;
    }
    // Bytes left over mean the data belongs to a larger canvas or is damaged.
    if (left != 0) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
}

void PackedCanvas::Unpack(GifCanvas& canvas) const {
    const std::size_t n = pixels_;
    if (bytesPerPixel_ == 4) {
        canvas.PrepareColours();
        Decompress(reinterpret_cast<std::uint8_t*>(canvas.Colours()), n * 4);
        return;
    }
    canvas.PrepareIndices(palette_);
    auto* bytes = reinterpret_cast<std::uint8_t*>(canvas.Indices());
    // One-byte indices fill only the front half of the 16-bit buffer at first.
    Decompress(bytes, n * bytesPerPixel_);
    if (bytesPerPixel_ == 2) return;
    // Widen in place from the back: each index moves to twice its offset.
    for (std::size_t i = n; i-- > 0;) {
        // Index 3 goes to bytes 6 and 7, leaving 0 to 2 unread but intact. Going forwards, index 0
        // would overwrite byte 1 before it was read.
        const std::uint16_t index = bytes[i];
        std::memcpy(bytes + 2 * i, &index, 2);
    }
}

bool PackedCanvas::ExpandIndexed(FramePicture& picture, int width, int height) const {
    // Wider forms are refused before picture is touched, so the caller can use Expand instead.
    if (bytesPerPixel_ != 1) return false;
    picture.MakeIndexed(width, height);
    // Writes pixels_ bytes whatever width and height say, so their product must match the packed
    // canvas.
    Decompress(picture.indices.data(), pixels_);
    // Every index is below the palette's size; an 8-bit canvas uses at most
    // its first 256 colours.
    const std::vector<Pixel>& colours = palette_->colours;
    const std::size_t count = std::min<std::size_t>(colours.size(), 256);
    std::copy_n(colours.begin(), count, picture.colours.begin());
    // With 40 colours, entries 40 to 255 get this filler. Readers such as IndexedRows in the GIF
    // writer go through all 256 entries.
    std::fill(picture.colours.begin() + static_cast<std::ptrdiff_t>(count), picture.colours.end(),
              MakePixel(0, 0, 0, 255));
    picture.colourCount = static_cast<int>(count);
    return true;
}

// picture must already have the canvas's size: n pixels of 4 bytes are written without a gap
// between rows.
void PackedCanvas::Expand(Bitmap& picture, std::vector<std::uint8_t>& scratch) const {
    const std::size_t n = pixels_;
    std::uint8_t* out = picture.Data();
    if (bytesPerPixel_ == 4) {
        Decompress(out, n * 4);
        return;
    }
    // Direct colours went straight into picture; indices need this stop, as each one grows to four
    // bytes.
    scratch.resize(n * bytesPerPixel_);
    Decompress(scratch.data(), n * bytesPerPixel_);
    const Pixel* colours = palette_->colours.data();
    if (bytesPerPixel_ == 1) {
        const std::uint8_t* in = scratch.data();
        for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, colours + in[i], 4);
    } else {
        const std::uint8_t* in = scratch.data();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t index;
            // The scratch bytes are copied into a real 16-bit variable rather than read through a
            // cast pointer.
            std::memcpy(&index, in + 2 * i, 2);
            std::memcpy(out + 4 * i, colours + index, 4);
        }
    }
}

}  // namespace imaging
