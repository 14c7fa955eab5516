#include "GifWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ColourIndex.h"
#include "Error.h"
#include "GifFrameEncoder.h"
#include "GifFramePipeline.h"
#include "GifFrameStore.h"
#include "GifLzwEncoder.h"
#include "LittleEndian.h"
#include "StdioFile.h"
#include "TestPoint.h"

namespace imaging {
namespace {

constexpr int kMaxGifSide = 65535;
constexpr int kDisposalNone = 1;
constexpr int kDisposalBackground = 2;

// Bounding box of the pixels inside area where a and b differ; empty when
// they are equal there.
FrameRect ChangedRect(const std::vector<Pixel>& a, const std::vector<Pixel>& b, int width, FrameRect area) {
    if (area.Empty()) return {};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = static_cast<std::size_t>(area.width) * sizeof(Pixel);
    auto at = [&](const std::vector<Pixel>& v, int y) {
        return v.data() + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(area.left);
    };
    auto rowDiffers = [&](int y) { return std::memcmp(at(a, y), at(b, y), rowBytes) != 0; };
    const int end = area.top + area.height;
    int top = area.top;
    while (top < end && !rowDiffers(top)) ++top;
    if (top == end) return {};
    int bottom = end - 1;
    while (!rowDiffers(bottom)) --bottom;

    int left = area.width;
    int right = -1;
    for (int y = top; y <= bottom; ++y) {
        const Pixel* pa = at(a, y);
        const Pixel* pb = at(b, y);
        for (int x = 0; x < left; ++x) {
            if (pa[x] != pb[x]) {
                left = x;
                break;
            }
        }
        for (int x = area.width - 1; x > right; --x) {
            if (pa[x] != pb[x]) {
                right = x;
                break;
            }
        }
    }
    return {area.left + left, top, right - left + 1, bottom - top + 1};
}

// The writer's form of a pixel: 0 when transparent (alpha 0); any other
// alpha counts as opaque, GIF has nothing in between.
inline Pixel Normalised(Pixel p) { return (p & kAlphaMask) != 0 ? (p | kAlphaMask) : 0; }

// Pictures as rows of pixels in the writer's form.
struct RgbaRows {
    const Bitmap& picture;
    void Load(int y, int x0, int n, Pixel* out) const {
        const std::uint8_t* src = picture.Row(y) + static_cast<std::size_t>(x0) * 4;
        for (int i = 0; i < n; ++i) out[i] = Normalised(LoadPixel(src + static_cast<std::size_t>(i) * 4));
    }
};

struct IndexedRows {
    const FramePicture& picture;
    std::array<Pixel, 256> table;
    explicit IndexedRows(const FramePicture& p) : picture(p) {
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = Normalised(p.colours[i]);
    }
    void Load(int y, int x0, int n, Pixel* out) const {
        const std::uint8_t* src = picture.indices.data() +
                                  static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                  static_cast<std::size_t>(x0);
        for (int i = 0; i < n; ++i) out[i] = table[src[i]];
    }
};

}  // namespace

// The writer holds one frame back: whether frame k-1 must clear its area
// after it is shown (disposal "restore to background") is known only when
// frame k arrives with transparent pixels where k-1 showed colour.
struct GifWriter::Impl {
    explicit Impl(std::filesystem::path spillFolder) : store(std::move(spillFolder)) {}

    int width = 0;
    int height = 0;
    std::size_t frames = 0;

    // Pictures hold 0 for a transparent pixel and opaque colours otherwise.
    // Work per frame follows the area that changed: shown and pending are
    // only ever touched inside the rectangles that changed or were stored.
    std::vector<Pixel> shown;     // the canvas the pending frame is drawn on
    std::vector<Pixel> pending;   // the picture of the frame held back
    std::vector<Pixel> incoming;  // the changed area of the picture being added
    FrameRect pendingRect;        // where pending differs from shown
    int pendingDelay = 0;
    std::uint64_t pixelsTaken = 0;  // pixels of added pictures looked at

    GlobalColourTable global;
    std::optional<std::uint16_t> loops;
    GifFrameStore store;
    GifFramePipeline pipeline{store};  // after store: stops before the store goes
    GifFrameEncoder encoder;
    FrameJob job;
    GifLzwEncoder lastFrameLzw;
    std::vector<std::uint8_t> lastFrame;

    void Start(int pictureWidth, int pictureHeight);
    template <class Rows>
    void Take(const Rows& rows, FrameRect changed, int delay);
    FrameRect EncodePending(FrameRect mustClear, bool commit);
    std::vector<std::uint8_t> Header() const;
};

void GifWriter::Impl::Start(int pictureWidth, int pictureHeight) {
    if (frames == 0) {
        if (pictureWidth > kMaxGifSide || pictureHeight > kMaxGifSide)
            throw ImagingError(Error(ErrorCode::PictureTooLargeForGif));
        width = pictureWidth;
        height = pictureHeight;
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        shown.assign(n, 0);
        pending.assign(n, 0);
    } else if (pictureWidth != width || pictureHeight != height) {
        throw ImagingError(
            Error(ErrorCode::FrameSizeMismatch).Values(width, height, pictureWidth, pictureHeight));
    }
}

// Takes the picture's changed area (outside it the picture equals pending),
// encodes the frame held back, and holds the new one back in its place.
template <class Rows>
void GifWriter::Impl::Take(const Rows& rows, FrameRect changed, int delay) {
    const std::size_t w = static_cast<std::size_t>(width);
    const FrameRect screen{0, 0, width, height};
    changed = frames == 0 ? screen : Clip(changed, width, height);
    const std::size_t cw = static_cast<std::size_t>(changed.width);
    // The first picture goes straight to pending: nothing is held back yet.
    const bool first = frames == 0;
    if (!first && incoming.size() < changed.Area()) incoming.resize(changed.Area());
    pixelsTaken += changed.Area();

    // The box of pixels the pending frame shows but the new picture leaves
    // transparent: the pending frame must clear them after it is shown.
    int top = height;
    int bottom = -1;
    int left = width;
    int right = -1;
    for (int y = 0; y < changed.height; ++y) {
        Pixel* out = first ? pending.data() + static_cast<std::size_t>(y) * w
                           : incoming.data() + static_cast<std::size_t>(y) * cw;
        rows.Load(changed.top + y, changed.left, changed.width, out);
        if (first) continue;
        const Pixel* before = pending.data() + static_cast<std::size_t>(changed.top + y) * w +
                              static_cast<std::size_t>(changed.left);
        unsigned found = 0;
        for (std::size_t x = 0; x < cw; ++x)
            found |= static_cast<unsigned>(out[x] == 0) & static_cast<unsigned>(before[x] != 0);
        if (found == 0) continue;
        for (std::size_t x = 0; x < cw; ++x) {
            if (out[x] == 0 && before[x] != 0) {
                const int px = changed.left + static_cast<int>(x);
                top = std::min(top, changed.top + y);
                bottom = changed.top + y;
                left = std::min(left, px);
                right = std::max(right, px);
            }
        }
    }
    if (first) {
        // The canvas starts transparent: the first frame covers only the
        // pixels it shows. A smaller rectangle is fewer bytes, and less to
        // clear and redraw when a later frame takes pixels away.
        pendingRect = ChangedRect(pending, shown, width, screen);
        pendingDelay = std::clamp(delay, 0, 65535);
        ++frames;
        return;
    }
    const FrameRect mustClear =
        bottom < 0 ? FrameRect{} : FrameRect{left, top, right - left + 1, bottom - top + 1};
    // Where shown may differ from the new picture: the changed area, and
    // whatever the stored frame left different from pending (cleared, or
    // drawn with reduced colours).
    const FrameRect compare = Union(changed, EncodePending(mustClear, true));
    for (int y = 0; y < changed.height; ++y)
        std::copy_n(incoming.data() + static_cast<std::size_t>(y) * cw, cw,
                    pending.data() + static_cast<std::size_t>(changed.top + y) * w +
                        static_cast<std::size_t>(changed.left));
    pendingRect = ChangedRect(pending, shown, width, compare);
    pendingDelay = std::clamp(delay, 0, 65535);
    ++frames;
}

// Encodes the frame held back and draws it on shown; returns the rectangle
// stored, outside which shown still equals pending.
FrameRect GifWriter::Impl::EncodePending(FrameRect mustClear, bool commit) {
    FrameRect rect = pendingRect;
    int disposal = kDisposalNone;
    if (!mustClear.Empty()) {
        // Clearing covers the whole stored rectangle, so the next frame
        // redraws whatever there stays visible.
        rect = Union(rect, mustClear);
        disposal = kDisposalBackground;
    }
    // An unchanged picture is still a frame of its own: one transparent pixel.
    if (rect.Empty()) rect = {0, 0, 1, 1};

    const bool exact =
        encoder.Encode(pending.data(), shown.data(), width, rect, disposal, pendingDelay, global, job);
    if (!commit) {
        lastFrame.clear();
        WriteFrame(job, lastFrameLzw, lastFrame);
        return rect;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    if (exact) {
        // The canvas now shows the pending picture exactly; outside rect it
        // already did.
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            const std::size_t offset = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(rect.left);
            std::copy_n(pending.data() + offset, static_cast<std::size_t>(rect.width), shown.data() + offset);
        }
    } else {
        GifFrameEncoder::PaintShown(job, global, shown.data(), width);
    }
    pipeline.Submit(job);
    if (disposal == kDisposalBackground) {
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            Pixel* row = shown.data() + static_cast<std::size_t>(y) * w;
            std::fill(row + rect.left, row + rect.left + rect.width, Pixel{0});
        }
    }
    return rect;
}

std::vector<std::uint8_t> GifWriter::Impl::Header() const {
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    PutLE16(out, static_cast<unsigned>(width));
    PutLE16(out, static_cast<unsigned>(height));
    const int size = TableSize(global.colours.Count());
    int bits = 1;
    while ((1 << bits) < size) ++bits;
    // Global table present, 8 bits of colour resolution, table size.
    out.push_back(static_cast<std::uint8_t>(0x80 | 0x70 | (bits - 1)));
    out.push_back(0);  // background colour: browsers start from transparent anyway
    out.push_back(0);  // no aspect ratio
    AppendColourTable(global.colours, size, out);
    if (loops) {
        // Before the first frame, so every browser sees it when it starts.
        static constexpr std::uint8_t kLoopHead[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',
                                                     'C',  'A',  'P',  'E', '2', '.', '0'};
        out.insert(out.end(), std::begin(kLoopHead), std::end(kLoopHead));
        out.insert(out.end(), {0x03, 0x01});
        PutLE16(out, *loops);
        out.push_back(0x00);
    }
    return out;
}

GifWriter::GifWriter(std::filesystem::path spillFolder)
    : impl_(std::make_unique<Impl>(std::move(spillFolder))) {}

GifWriter::~GifWriter() = default;

void GifWriter::Add(const Bitmap& picture, int delay) {
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    impl_->Start(picture.Width(), picture.Height());
    impl_->Take(RgbaRows{picture}, FrameRect{0, 0, picture.Width(), picture.Height()}, delay);
}

void GifWriter::Add(const FramePicture& picture, int delay, FrameRect changed) {
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    impl_->Start(picture.width, picture.height);
    if (picture.indexed)
        impl_->Take(IndexedRows(picture), changed, delay);
    else
        impl_->Take(RgbaRows{picture.rgba}, changed, delay);
}

void GifWriter::PreferColourOrder(std::vector<Pixel> colours) {
    if (impl_->frames == 0) impl_->global.preferred = std::move(colours);
}

std::uint64_t GifWriter::PixelsTaken() const { return impl_->pixelsTaken; }

std::size_t GifWriter::FrameCount() const { return impl_->frames; }

void GifWriter::AddLoopExtension(std::uint16_t loops) {
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::LoopWithoutFrames));
    impl_->loops = loops;
}

void GifWriter::SaveToFile(const std::filesystem::path& path) {
    // Refused before the file is made, so a refusal leaves nothing behind.
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    FilePtr file = OpenFile(path, "wb");
    if (!file) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
    SaveToStream(file.get(), path);
    if (!CloseFile(file)) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
}

void GifWriter::SaveToStream(std::FILE* file, const std::filesystem::path& shownAs) {
    Impl& s = *impl_;
    if (s.frames == 0) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    // The last frame needs no disposal; it is encoded here and kept pending,
    // so the writer could still take more frames.
    s.pipeline.Finish();
    s.EncodePending({}, false);
    const std::vector<std::uint8_t> header = s.Header();

    static constexpr std::uint8_t kTrailer = 0x3B;
    bool written =
        std::fwrite(header.data(), 1, header.size(), file) == header.size() && s.store.CopyTo(file);
    TestPoint("output-half-written");
    written = written && std::fwrite(s.lastFrame.data(), 1, s.lastFrame.size(), file) == s.lastFrame.size() &&
              std::fwrite(&kTrailer, 1, 1, file) == 1 && std::fflush(file) == 0;
    if (!written) throw ImagingError(Error(ErrorCode::WriteFailed, shownAs).System(errno));
}

void GifWriter::SetMemoryLimit(std::size_t bytes) {
    impl_->pipeline.Wait();
    impl_->store.SetMemoryLimit(bytes);
}

std::size_t GifWriter::SpilledBytes() const {
    impl_->pipeline.Wait();
    return impl_->store.SpilledBytes();
}

}  // namespace imaging
