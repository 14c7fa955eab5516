#include "imaging/gifwrite/GifWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Error.h"
#include "imaging/gifwrite/GifFrameEncoder.h"
#include "imaging/gifwrite/GifFramePipeline.h"
#include "imaging/gifwrite/GifFrameStore.h"
#include "imaging/gifwrite/GifLzwEncoder.h"
#include "imaging/base/LittleEndian.h"
#include "imaging/files/StdioFile.h"
#include "imaging/base/TestPoint.h"

namespace imaging {
namespace {

constexpr int kMaxGifSide = 65535;
constexpr int kDisposalNone = 1;
constexpr int kDisposalBackground = 2;

// Bounding box of the pixels inside area where a and b differ; empty when
// they are equal there.
template <class T>
FrameRect ChangedRect(const std::vector<T>& a, const std::vector<T>& b, int width, FrameRect area) {
    if (area.Empty()) return {};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = static_cast<std::size_t>(area.width) * sizeof(T);
    auto at = [&](const std::vector<T>& v, int y) {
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
        const T* pa = at(a, y);
        const T* pb = at(b, y);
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

template <class T>
void CopyRect(const std::vector<T>& from, std::vector<T>& to, int width, FrameRect rect) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(rect.left);
        std::copy_n(from.data() + offset, static_cast<std::size_t>(rect.width), to.data() + offset);
    }
}

template <class T>
void ClearRect(std::vector<T>& canvas, int width, FrameRect rect) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
        T* row = canvas.data() + static_cast<std::size_t>(y) * w;
        std::fill(row + rect.left, row + rect.left + rect.width, T{0});
    }
}

// Pictures as rows of pixels in the writer's form.
struct RgbaRows {
    using Value = Pixel;
    const Bitmap& picture;
    void Load(int y, int x0, int n, Pixel* out) const {
        const std::uint8_t* src = picture.Row(y) + static_cast<std::size_t>(x0) * 4;
        for (int i = 0; i < n; ++i) out[i] = GifWriterForm(LoadPixel(src + static_cast<std::size_t>(i) * 4));
    }
};

// The same as the bytes of the narrow table, which holds every colour of
// the area loaded.
struct NarrowRgbaRows {
    using Value = std::uint8_t;
    const Bitmap& picture;
    const ColourIndex& table;
    void Load(int y, int x0, int n, std::uint8_t* out) const {
        const std::uint8_t* src = picture.Row(y) + static_cast<std::size_t>(x0) * 4;
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(
                table.Find(GifWriterForm(LoadPixel(src + static_cast<std::size_t>(i) * 4))));
    }
};

// An indexed picture's rows through a table from its indices to the writer's
// pixels: colours, or the numbers that stand for them.
template <class T>
struct IndexedRows {
    using Value = T;
    const FramePicture& picture;
    const std::array<T, 256>& table;
    void Load(int y, int x0, int n, T* out) const {
        const std::uint8_t* src = picture.indices.data() +
                                  static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                  static_cast<std::size_t>(x0);
        for (int i = 0; i < n; ++i) out[i] = table[src[i]];
    }
};

}  // namespace

// The pictures the writer keeps, in one form of pixel. Work per frame follows
// the area that changed: shown and pending are only ever touched inside the
// rectangles that changed or were stored.
template <class T>
struct WriterCanvases {
    std::vector<T> shown;     // the canvas the pending frame is drawn on
    std::vector<T> pending;   // the picture of the frame held back
    std::vector<T> incoming;  // the changed area of the picture being added
};

// The writer holds one frame back: whether frame k-1 must clear its area
// after it is shown (disposal "restore to background") is known only when
// frame k arrives with transparent pixels where k-1 showed colour.
//
// Pictures hold 0 for a transparent pixel. While every picture so far has
// shown at most 255 colours in all (most GIFs: one table for the whole
// file), a pixel is a byte standing for its colour in a table of the run
// (narrow): a quarter of the memory and of the bytes every pass reads. The
// first picture that brings a 256th colour turns the pictures into colours
// (wide), once.
//
// A frame whose pixels to change (against shown) hold more colours than one
// table draws only part of its picture exactly (GifReducer); shown then keeps
// the difference, and the frames after correct it as their tables have room,
// first drawing what their own pictures change.
struct GifWriter::Impl {
    explicit Impl(std::filesystem::path spillFolder) : store(std::move(spillFolder)) {}

    int width = 0;
    int height = 0;
    std::size_t frames = 0;

    bool narrow = true;
    WriterCanvases<std::uint8_t> narrowPictures;
    WriterCanvases<Pixel> widePictures;
    ColourIndex narrowColours;                // narrow: the colour of each byte; 0 is transparent
    std::array<std::uint8_t, 256> narrowOf{};  // the picture being added: its indices' bytes
    std::array<Pixel, 256> colourOf{};         // the same picture: its indices' colours
    bool narrowOfValid = false;                  // narrowOf maps every entry of narrowOfColours
    std::array<Pixel, 256> narrowOfColours{};

    // Wide only: non-zero where pending differs from the picture before it
    // (everywhere once, when the pictures turn wide), inside freshRect.
    std::vector<std::uint8_t> fresh;
    FrameRect freshRect;

    FrameRect pendingRect;  // where pending differs from shown
    int pendingDelay = 0;
    std::uint64_t pixelsTaken = 0;  // pixels of added pictures looked at

    GlobalColourTable global;
    std::optional<std::uint16_t> loops;
    GifFrameStore store;
    std::uint64_t savedAround = 0;  // the saved file's bytes outside the store: header, last frame, trailer
    GifFramePipeline pipeline{store};  // after store: stops before the store goes
    GifFrameEncoder encoder;
    FrameJob job;
    GifLzwEncoder lastFrameLzw;
    std::vector<std::uint8_t> lastFrame;

    void Start(int pictureWidth, int pictureHeight);
    FrameRect AreaTaken(FrameRect changed) const {
        return frames == 0 ? FrameRect{0, 0, width, height} : Clip(changed, width, height);
    }
    void AddIndexed(const FramePicture& picture, FrameRect changed, int delay);
    void AddRgba(const Bitmap& picture, FrameRect changed, int delay);
    bool MapNarrow(const FramePicture& picture, FrameRect area);
    void Widen();
    // The canvases of one form; the narrow ones while the writer is narrow.
    template <class T>
    WriterCanvases<T>& Canvases() {
        if constexpr (sizeof(T) == 1)
            return narrowPictures;
        else
            return widePictures;
    }
    template <class Rows>
    void Take(const Rows& rows, FrameRect changed, int delay);
    template <class T, class Rows>
    FrameRect Load(WriterCanvases<T>& c, const Rows& rows, FrameRect changed);
    template <class T>
    void Commit(WriterCanvases<T>& c, FrameRect changed, FrameRect compare);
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
        narrow = true;
        narrowPictures.shown.assign(n, 0);
        narrowPictures.pending.assign(n, 0);
        widePictures = {};
        narrowColours.Clear();
        narrowColours.Add(0);
        narrowOfValid = false;
        fresh = {};
        freshRect = {};
    } else if (pictureWidth != width || pictureHeight != height) {
        throw ImagingError(
            Error(ErrorCode::FrameSizeMismatch).Values(width, height, pictureWidth, pictureHeight));
    }
}

// Gives every index the picture uses inside area a byte of the narrow
// table; false when the table cannot take their colours.
bool GifWriter::Impl::MapNarrow(const FramePicture& picture, FrameRect area) {
    // Every entry of the picture's table, when they all fit: no pass over the
    // pixels, and the next picture with the same table (most files) needs
    // nothing at all.
    if (narrowOfValid && colourOf == narrowOfColours) return true;
    // New colours are added only when the table surely has room for them all
    // (entries past the count show opaque black: one colour for all of them);
    // otherwise only colours it has already are found.
    const bool mayAdd = narrowColours.Count() + picture.colourCount + 1 <= ColourIndex::kMaxColours;
    bool all = true;
    for (std::size_t i = 0; i < colourOf.size() && all; ++i) {
        const int id = mayAdd ? narrowColours.Add(colourOf[i]) : narrowColours.Find(colourOf[i]);
        all = id >= 0;
        if (all) narrowOf[i] = static_cast<std::uint8_t>(id);
    }
    narrowOfValid = all;
    narrowOfColours = colourOf;
    if (all) return true;

    // Only the entries the changed area uses.
    std::array<bool, 256> used{};
    const std::size_t w = static_cast<std::size_t>(picture.width);
    for (int y = area.top; y < area.top + area.height; ++y) {
        const std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(y) * w +
                                  static_cast<std::size_t>(area.left);
        for (int x = 0; x < area.width; ++x) used[row[x]] = true;
    }
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) continue;
        const int id = narrowColours.Add(colourOf[i]);
        if (id < 0) return false;
        narrowOf[i] = static_cast<std::uint8_t>(id);
    }
    return true;
}

// Turns the pictures into colours, for good.
void GifWriter::Impl::Widen() {
    if (!narrow) return;
    const Pixel* colours = narrowColours.Colours();
    auto widen = [colours](std::vector<std::uint8_t>& from, std::vector<Pixel>& to) {
        to.resize(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) to[i] = colours[from[i]];
        from = {};
    };
    widen(narrowPictures.shown, widePictures.shown);
    widen(narrowPictures.pending, widePictures.pending);
    widen(narrowPictures.incoming, widePictures.incoming);
    // What the narrow pictures changed was not kept: the pending picture
    // counts as changed everywhere.
    fresh.assign(widePictures.pending.size(), 1);
    freshRect = {0, 0, width, height};
    narrow = false;
}

void GifWriter::Impl::AddIndexed(const FramePicture& picture, FrameRect changed, int delay) {
    for (std::size_t i = 0; i < colourOf.size(); ++i) colourOf[i] = GifWriterForm(picture.colours[i]);
    if (narrow && MapNarrow(picture, AreaTaken(changed))) {
        Take(IndexedRows<std::uint8_t>{picture, narrowOf}, changed, delay);
        return;
    }
    Widen();
    Take(IndexedRows<Pixel>{picture, colourOf}, changed, delay);
}

void GifWriter::Impl::AddRgba(const Bitmap& picture, FrameRect changed, int delay) {
    if (narrow) {
        // Every colour of the area must have its byte before the area is loaded.
        const FrameRect area = AreaTaken(changed);
        bool fits = true;
        for (int y = area.top; y < area.top + area.height && fits; ++y) {
            const std::uint8_t* row = picture.Row(y) + static_cast<std::size_t>(area.left) * 4;
            Pixel last = 0;
            for (int x = 0; x < area.width; ++x) {
                const Pixel p = GifWriterForm(LoadPixel(row + static_cast<std::size_t>(x) * 4));
                if (p == last) continue;
                last = p;
                if (narrowColours.Add(p) < 0) {
                    fits = false;
                    break;
                }
            }
        }
        if (fits) {
            Take(NarrowRgbaRows{picture, narrowColours}, changed, delay);
            return;
        }
    }
    Widen();
    Take(RgbaRows{picture}, changed, delay);
}

// Loads the picture's changed area (into pending for the first picture, into
// incoming otherwise) and returns the box of pixels the pending frame shows
// but the new picture leaves transparent: the pending frame must clear them
// after it is shown.
template <class T, class Rows>
FrameRect GifWriter::Impl::Load(WriterCanvases<T>& c, const Rows& rows, FrameRect changed) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t cw = static_cast<std::size_t>(changed.width);
    const bool first = frames == 0;
    if (!first && c.incoming.size() < changed.Area()) c.incoming.resize(changed.Area());
    int top = height;
    int bottom = -1;
    int left = width;
    int right = -1;
    for (int y = 0; y < changed.height; ++y) {
        T* out = first ? c.pending.data() + static_cast<std::size_t>(y) * w
                       : c.incoming.data() + static_cast<std::size_t>(y) * cw;
        rows.Load(changed.top + y, changed.left, changed.width, out);
        if (first) continue;
        const T* before = c.pending.data() + static_cast<std::size_t>(changed.top + y) * w +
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
    return bottom < 0 ? FrameRect{} : FrameRect{left, top, right - left + 1, bottom - top + 1};
}

// Puts the loaded picture in pending and finds where it differs from shown.
template <class T>
void GifWriter::Impl::Commit(WriterCanvases<T>& c, FrameRect changed, FrameRect compare) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t cw = static_cast<std::size_t>(changed.width);
    if constexpr (sizeof(T) != 1) {
        // Which pixels the source changed, for the frames that can show only
        // part of their picture.
        ClearRect(fresh, width, freshRect);
        for (int y = 0; y < changed.height; ++y) {
            const std::size_t offset =
                static_cast<std::size_t>(changed.top + y) * w + static_cast<std::size_t>(changed.left);
            const T* in = c.incoming.data() + static_cast<std::size_t>(y) * cw;
            const T* was = c.pending.data() + offset;
            std::uint8_t* mark = fresh.data() + offset;
            for (std::size_t x = 0; x < cw; ++x) mark[x] = in[x] != was[x] ? 1 : 0;
        }
        freshRect = changed;
    }
    for (int y = 0; y < changed.height; ++y)
        std::copy_n(c.incoming.data() + static_cast<std::size_t>(y) * cw, cw,
                    c.pending.data() + static_cast<std::size_t>(changed.top + y) * w +
                        static_cast<std::size_t>(changed.left));
    pendingRect = ChangedRect(c.pending, c.shown, width, compare);
}

// Takes the picture's changed area (outside it the picture equals pending),
// encodes the frame held back, and holds the new one back in its place.
template <class Rows>
void GifWriter::Impl::Take(const Rows& rows, FrameRect changed, int delay) {
    changed = AreaTaken(changed);
    pixelsTaken += changed.Area();
    using T = typename Rows::Value;
    WriterCanvases<T>& loaded = Canvases<T>();
    const FrameRect mustClear = Load(loaded, rows, changed);
    if (frames == 0) {
        // The canvas starts transparent: the first frame covers only the
        // pixels it shows. A smaller rectangle is fewer bytes, and less to
        // clear and redraw when a later frame takes pixels away.
        pendingRect = ChangedRect(loaded.pending, loaded.shown, width, changed);
        pendingDelay = std::clamp(delay, 0, 65535);
        ++frames;
        return;
    }
    // Where shown may differ from the new picture: the changed area, and
    // whatever the stored frame left different from pending (cleared, or
    // drawn with reduced colours).
    const FrameRect compare = Union(changed, EncodePending(mustClear, true));
    if (narrow)
        Commit(narrowPictures, changed, compare);
    else
        Commit(widePictures, changed, compare);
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
        narrow ? encoder.Encode(FrameInput<std::uint8_t>{narrowPictures.pending.data(), narrowPictures.shown.data(),
                                                         narrowColours.Colours(), nullptr, width, rect},
                                disposal, pendingDelay, global, job)
               : encoder.Encode(FrameInput<Pixel>{widePictures.pending.data(), widePictures.shown.data(), nullptr,
                                                  fresh.empty() ? nullptr : fresh.data(), width, rect},
                                disposal, pendingDelay, global, job);
    if (!commit) {
        lastFrame.clear();
        WriteFrame(job, lastFrameLzw, lastFrame);
        return rect;
    }
    if (exact) {
        // The canvas now shows the pending picture exactly; outside rect it
        // already did.
        if (narrow)
            CopyRect(narrowPictures.pending, narrowPictures.shown, width, rect);
        else
            CopyRect(widePictures.pending, widePictures.shown, width, rect);
    } else {
        // Colours drawn in place of others need not be in the narrow table.
        Widen();
        GifFrameEncoder::PaintShown(job, global, widePictures.shown.data(), width);
    }
    pipeline.Submit(job);
    if (disposal == kDisposalBackground) {
        if (narrow)
            ClearRect(narrowPictures.shown, width, rect);
        else
            ClearRect(widePictures.shown, width, rect);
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
    impl_->AddRgba(picture, FrameRect{0, 0, picture.Width(), picture.Height()}, delay);
}

void GifWriter::Add(const FramePicture& picture, int delay, FrameRect changed) {
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    impl_->Start(picture.width, picture.height);
    if (picture.indexed) {
        impl_->AddIndexed(picture, changed, delay);
    } else {
        impl_->AddRgba(picture.rgba, changed, delay);
    }
}

void GifWriter::PreferColourOrder(std::vector<Pixel> colours) {
    if (impl_->frames == 0) impl_->global.preferred = std::move(colours);
}

std::uint64_t GifWriter::PixelsTaken() const { return impl_->pixelsTaken; }

std::uint64_t GifWriter::SmallFrameEncodings() const { return impl_->encoder.WaysEncoded(); }

std::size_t GifWriter::FrameCount() const { return impl_->frames; }

void GifWriter::SetKeepGoing(std::function<bool()> keepGoing) {
    impl_->encoder.SetKeepGoing(keepGoing);
    impl_->lastFrameLzw.SetKeepGoing(keepGoing);
    impl_->pipeline.SetKeepGoing(std::move(keepGoing));
}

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
    const auto writeFailed = [&shownAs] {
        return ImagingError(Error(ErrorCode::WriteFailed, shownAs).System(errno));
    };
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) throw writeFailed();
    s.store.CopyTo(file, shownAs);
    TestPoint("output-half-written");
    const bool written = std::fwrite(s.lastFrame.data(), 1, s.lastFrame.size(), file) == s.lastFrame.size() &&
                         std::fwrite(&kTrailer, 1, 1, file) == 1 && std::fflush(file) == 0;
    if (!written) throw writeFailed();
    s.savedAround = header.size() + s.lastFrame.size() + 1;
}

void GifWriter::SetMemoryLimit(std::size_t bytes) {
    impl_->pipeline.Wait();
    impl_->store.SetMemoryLimit(bytes);
}

std::uint64_t GifWriter::EncodedBytes() const { return impl_->store.StoredBytes() + impl_->savedAround; }

std::size_t GifWriter::SpilledBytes() const {
    impl_->pipeline.Wait();
    return impl_->store.SpilledBytes();
}

}  // namespace imaging
