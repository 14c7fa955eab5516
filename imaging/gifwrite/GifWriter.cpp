#include "imaging/gifwrite/GifWriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/base/ProgressClock.h"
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
// Frames whose changed area has at most this many pixels are taken on the
// writer's own thread while the caller makes the next picture; the area is
// copied for it (at most 1 MiB of RGBA a frame). Larger ones are taken on the
// caller's thread, so the copies never grow with the screen.
constexpr std::size_t kAheadPixels = std::size_t{1} << 18;
// Below this many, handing a frame over costs more than taking it; and a
// file's first frames are taken here, so that a short file never starts the
// thread.
constexpr std::size_t kAheadFloor = 64;
constexpr std::size_t kAheadAfter = 16;
// Frames queued for that thread at most, and the most bytes of their parts
// (a single frame is always taken).
constexpr std::size_t kAheadFrames = 8;
constexpr std::size_t kAheadBytes = std::size_t{4} << 20;
// Frames of a changed area up to this many pixels are taken on the caller's
// thread instead, which also makes each way to store them when they are of
// bytes in the header's table (GifFrameEncoder::PrepareSmallWays), and the
// writer's thread encodes those ways and keeps the smallest. Such small
// frames cost that thread mostly their encodings, and the caller's thread
// would otherwise wait for it. A queued frame's ways hold at most four bytes
// a pixel: 64 KiB.
constexpr std::size_t kWaysAheadPixels = std::size_t{16} * 1024;
// After a small frame whose ways could not be made so, the small frames go
// whole for this many frames, and for longer after misses close together.
constexpr std::size_t kWholeAfterMiss = 64;
constexpr std::size_t kWholeAtMost = 4096;

// Set on the writer's own thread, which looks only at the writer's flag to
// stop: the caller's check may handle a window's messages, which only its
// thread can.
thread_local bool tOnWriterThread = false;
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

// An added picture: all of the screen, or only the part of it from (left,
// top) on that the frame changed (copied for the writer's own thread).
// Pixels are asked for by their place on the screen.
struct PlacedPicture {
    const FramePicture* frame = nullptr;  // when indexed
    const Bitmap* rgba = nullptr;         // otherwise
    int left = 0;
    int top = 0;
    const std::uint8_t* IndexAt(int y, int x) const {
        return frame->indices.data() +
               static_cast<std::size_t>(y - top) * static_cast<std::size_t>(frame->width) +
               static_cast<std::size_t>(x - left);
    }
    const std::uint8_t* RgbaAt(int y, int x) const {
        return rgba->Row(y - top) + static_cast<std::size_t>(x - left) * 4;
    }
};

// Pictures as rows of pixels in the writer's form.
struct RgbaRows {
    using Value = Pixel;
    const PlacedPicture& picture;
    void Load(int y, int x0, int n, Pixel* out) const {
        const std::uint8_t* src = picture.RgbaAt(y, x0);
        for (int i = 0; i < n; ++i) out[i] = GifWriterForm(LoadPixel(src + static_cast<std::size_t>(i) * 4));
    }
};

// The same as the bytes of the narrow table, which holds every colour of
// the area loaded.
struct NarrowRgbaRows {
    using Value = std::uint8_t;
    const PlacedPicture& picture;
    const ColourIndex& table;
    void Load(int y, int x0, int n, std::uint8_t* out) const {
        const std::uint8_t* src = picture.RgbaAt(y, x0);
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
    const PlacedPicture& picture;
    const std::array<T, 256>& table;
    void Load(int y, int x0, int n, T* out) const {
        const std::uint8_t* src = picture.IndexAt(y, x0);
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
    explicit Impl(std::filesystem::path spillFolder) : store(std::move(spillFolder)) {
        const auto check = [this] { return KeepGoing(); };
        encoder.SetKeepGoing(check);
        lastFrameLzw.SetKeepGoing(check);
        pipeline.SetKeepGoing(check);
    }
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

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
    // When not every entry of that table has a byte: which have one, where
    // the look at the entries in order stopped and the narrow table's count
    // then (a look again finds the same until the table grows), and the
    // picture's colour count; narrowOfKnown: these describe narrowOfColours.
    bool narrowOfKnown = false;
    std::array<bool, 256> narrowMapped{};
    std::size_t narrowFirstMissing = 0;
    int narrowCountThen = 0;
    int narrowOfColourCount = 0;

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

    // The caller's check; on the writer's own thread the flag set when the
    // caller said stop stands for it.
    std::function<bool()> keepGoing;
    bool KeepGoing() const {
        if (tOnWriterThread) return !abandoned.load(std::memory_order_relaxed);
        return !keepGoing || keepGoing();
    }

    // Frames taken ahead on the writer's own thread (SetFramesAhead): the
    // caller copies the changed area of each picture into a part and queues
    // it; the thread takes the queued frames in order. Everything above is
    // the thread's while frames are queued; the caller touches it only after
    // Settle. A queue of several frames lets the thread go on without
    // waiting to be woken for every small frame, and the caller wait for
    // room only now and then.
    struct AheadFrame {
        bool prepared = false;  // ways, not a part: only the encodings are left to do
        SmallFrameWays ways;
        FramePicture part;  // the area's pixels (and the picture's colours)
        FrameRect area;     // where the part lies on the screen
        int width = 0;      // the picture's size
        int height = 0;
        int delay = 0;
        std::size_t bytes = 0;  // of the part's pixels
    };
    bool aheadWanted = false;
    std::vector<AheadFrame> ahead;  // kAheadFrames of them once the first is queued
    // What the caller has handed so far: frames, and the first one's size.
    std::size_t handed = 0;
    std::uint64_t handedAhead = 0;
    std::uint64_t waysHandedAhead = 0;
    // Set while the caller takes a frame whose ways may go to the thread.
    bool waysAhead = false;
    // A small frame that was not such a frame (a colour not in the header's
    // table, no pixel left unchanged, pictures of colours) waits for the
    // thread to finish what it holds and is encoded here; the small frames
    // before this count of frames handed then go to the thread whole
    // again, for kWholeAfterMiss frames, twice as many each time fewer
    // frames than that went well in between.
    std::size_t wholeUntil = 0;
    std::size_t wholeFor = kWholeAfterMiss;
    std::size_t waysSinceMiss = kWholeAfterMiss;
    bool WaysAheadFor(FrameRect area) const {
        return aheadWanted && !workerFailed && handed > kAheadAfter && handed >= wholeUntil &&
               area.Area() >= kAheadFloor && area.Area() <= kWaysAheadPixels;
    }
    SmallFrameWays madeWays;  // the caller's, swapped with a queued frame's
    int handedWidth = 0;
    int handedHeight = 0;
    std::thread worker;
    bool workerFailed = false;  // no thread could be started: frames are taken here
    std::mutex mutex;
    std::condition_variable workArrived;  // the thread waits on it for frames
    std::condition_variable roomMade;     // the caller waits on it for room, or for the end
    std::size_t queueFirst = 0;    // the oldest frame queued (the one being taken)
    std::size_t queued = 0;        // frames queued, the one being taken included
    std::size_t queuedBytes = 0;   // their parts' pixels, or their ways' (four bytes a pixel)
    std::size_t queuedWhole = 0;   // of those, frames with a part (all the state above is the thread's)
    bool workerWaiting = false;
    bool callerWaiting = false;
    bool stop = false;
    std::exception_ptr failure;  // the first failure there; later frames are dropped
    HelperThreadSlot slot;       // held while frames are queued
    std::atomic<bool> abandoned{false};

    void Run();
    // Waits until ready() holds, looking at the caller's check every
    // kProgressInterval; a stop abandons the queued frames. Rethrows what
    // failed on the thread.
    template <class Ready>
    void WaitOnCaller(std::unique_lock<std::mutex>& lock, Ready ready);
    // Waits until every queued frame is taken.
    void Settle() {
        std::unique_lock<std::mutex> lock(mutex);
        WaitOnCaller(lock, [this] { return queued == 0; });
    }
    // The same without the check or a rethrow, for the questions.
    void Quiet() {
        std::unique_lock<std::mutex> lock(mutex);
        callerWaiting = true;
        roomMade.wait(lock, [this] { return queued == 0; });
        callerWaiting = false;
    }
    void AddFrame(const FramePicture& picture, int delay, FrameRect changed);
    bool HandAhead(const FramePicture& picture, FrameRect area, int delay);
    // The place for a frame of bytes at the queue's end, once there is room;
    // null when the thread cannot be had (the frame is then taken here).
    AheadFrame* Room(std::unique_lock<std::mutex>& lock, std::size_t bytes);
    void Queued(std::unique_lock<std::mutex>& lock, std::size_t bytes, bool whole);
    // The frame held back, of bytes, when its ways are made here: queued for
    // the thread to encode (or encoded here without it). False, with
    // nothing done, for a frame that is not such a frame.
    bool EncodeWaysAhead(FrameRect rect, int disposal);

    void Start(int pictureWidth, int pictureHeight);
    FrameRect AreaTaken(FrameRect changed) const {
        return frames == 0 ? FrameRect{0, 0, width, height} : Clip(changed, width, height);
    }
    void AddIndexed(const PlacedPicture& picture, FrameRect changed, int delay);
    void AddRgba(const PlacedPicture& picture, FrameRect changed, int delay);
    bool MapNarrow(const PlacedPicture& picture, FrameRect area);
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
        narrowOfKnown = false;
        fresh = {};
        freshRect = {};
    } else if (pictureWidth != width || pictureHeight != height) {
        throw ImagingError(
            Error(ErrorCode::FrameSizeMismatch).Values(width, height, pictureWidth, pictureHeight));
    }
}

// Gives every index the picture uses inside area a byte of the narrow
// table; false when the table cannot take their colours.
bool GifWriter::Impl::MapNarrow(const PlacedPicture& placed, FrameRect area) {
    const FramePicture& picture = *placed.frame;
    // Every entry of the picture's table, when they all fit: no pass over the
    // pixels, and the next picture with the same table (most files) needs
    // nothing at all.
    if (narrowOfValid && colourOf == narrowOfColours) return true;
    // The same table as last time, whose entries did not all have a byte:
    // those that had one keep it (the narrow table only grows), and the
    // look in order goes on from where it stopped, once the table has grown.
    const bool again = narrowOfKnown && picture.colourCount == narrowOfColourCount && colourOf == narrowOfColours;
    if (!again) {
        narrowMapped.fill(false);
        narrowFirstMissing = 0;
    }
    if (!again || narrowColours.Count() != narrowCountThen) {
        // New colours are added only when the table surely has room for them
        // all (entries past the count show opaque black: one colour for all of
        // them); otherwise only colours it has already are found.
        const bool mayAdd = narrowColours.Count() + picture.colourCount + 1 <= ColourIndex::kMaxColours;
        bool all = true;
        std::size_t i = narrowFirstMissing;
        for (; i < colourOf.size() && all; ++i) {
            const int id = mayAdd ? narrowColours.Add(colourOf[i]) : narrowColours.Find(colourOf[i]);
            all = id >= 0;
            if (all) {
                narrowOf[i] = static_cast<std::uint8_t>(id);
                narrowMapped[i] = true;
            }
        }
        narrowOfValid = all;
        narrowOfColours = colourOf;
        narrowOfColourCount = picture.colourCount;
        narrowOfKnown = true;
        if (all) return true;
        narrowFirstMissing = i - 1;
        narrowCountThen = narrowColours.Count();
    }

    // Only the entries the changed area uses.
    std::array<bool, 256> used{};
    for (int y = area.top; y < area.top + area.height; ++y) {
        const std::uint8_t* row = placed.IndexAt(y, area.left);
        for (int x = 0; x < area.width; ++x) used[row[x]] = true;
    }
    // Mostly every entry used has its byte already, which one pass without
    // a branch for each entry tells.
    unsigned unmapped = 0;
    for (std::size_t i = 0; i < used.size(); ++i)
        unmapped |= static_cast<unsigned>(used[i]) & static_cast<unsigned>(!narrowMapped[i]);
    if (unmapped == 0) return true;
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i] || narrowMapped[i]) continue;
        const int id = narrowColours.Add(colourOf[i]);
        if (id < 0) return false;
        narrowOf[i] = static_cast<std::uint8_t>(id);
        narrowMapped[i] = true;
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

void GifWriter::Impl::AddIndexed(const PlacedPicture& picture, FrameRect changed, int delay) {
    for (std::size_t i = 0; i < colourOf.size(); ++i) colourOf[i] = GifWriterForm(picture.frame->colours[i]);
    if (narrow && MapNarrow(picture, AreaTaken(changed))) {
        Take(IndexedRows<std::uint8_t>{picture, narrowOf}, changed, delay);
        return;
    }
    Widen();
    Take(IndexedRows<Pixel>{picture, colourOf}, changed, delay);
}

void GifWriter::Impl::AddRgba(const PlacedPicture& picture, FrameRect changed, int delay) {
    if (narrow) {
        // Every colour of the area must have its byte before the area is loaded.
        const FrameRect area = AreaTaken(changed);
        bool fits = true;
        for (int y = area.top; y < area.top + area.height && fits; ++y) {
            const std::uint8_t* row = picture.RgbaAt(y, area.left);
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
    if (waysAhead) {
        if (commit && narrow && EncodeWaysAhead(rect, disposal)) {
            CopyRect(narrowPictures.pending, narrowPictures.shown, width, rect);
            if (disposal == kDisposalBackground) ClearRect(narrowPictures.shown, width, rect);
            return rect;
        }
        // Encoded here as without the thread: the frames whose ways it
        // still encodes go first.
        Settle();
        wholeFor = waysSinceMiss < wholeFor ? std::min(wholeFor * 2, kWholeAtMost) : kWholeAfterMiss;
        wholeUntil = handed + wholeFor;
        waysSinceMiss = 0;
    }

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

bool GifWriter::Impl::EncodeWaysAhead(FrameRect rect, int disposal) {
    if (!encoder.PrepareSmallWays(FrameInput<std::uint8_t>{narrowPictures.pending.data(),
                                                           narrowPictures.shown.data(), narrowColours.Colours(),
                                                           nullptr, width, rect},
                                  disposal, pendingDelay, global, madeWays))
        return false;
    const std::size_t bytes = rect.Area() * 4;
    std::unique_lock<std::mutex> lock(mutex);
    AheadFrame* f = Room(lock, bytes);
    if (f == nullptr) {
        // No thread: nothing is queued, the encoder and the pipeline are
        // this thread's.
        lock.unlock();
        encoder.KeepSmallestWay(madeWays);
        pipeline.Submit(madeWays.ways[0]);
        return true;
    }
    lock.unlock();
    std::swap(f->ways, madeWays);
    f->prepared = true;
    f->bytes = bytes;
    lock.lock();
    ++waysHandedAhead;
    ++waysSinceMiss;
    Queued(lock, bytes, false);
    return true;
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

GifWriter::Impl::~Impl() {
    if (!worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        // Frames still queued are not wanted any more: the thread drops
        // them rather than finish them.
        abandoned.store(true);
    }
    workArrived.notify_all();
    worker.join();
}

void GifWriter::Impl::Run() {
    tOnWriterThread = true;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (queued == 0 && !stop) {
            workerWaiting = true;
            workArrived.wait(lock);
            workerWaiting = false;
        }
        if (queued == 0) return;
        AheadFrame& f = ahead[queueFirst];
        const bool drop = failure || abandoned.load();
        lock.unlock();
        std::exception_ptr failed;
        if (!drop && f.prepared) {
            try {
                encoder.KeepSmallestWay(f.ways);
                pipeline.Submit(f.ways.ways[0]);
            } catch (...) {
                failed = std::current_exception();
            }
        } else if (!drop) {
            try {
                Start(f.width, f.height);
                const PlacedPicture placed{f.part.indexed ? &f.part : nullptr,
                                           f.part.indexed ? nullptr : &f.part.rgba, f.area.left, f.area.top};
                if (f.part.indexed)
                    AddIndexed(placed, f.area, f.delay);
                else
                    AddRgba(placed, f.area, f.delay);
            } catch (...) {
                failed = std::current_exception();
            }
        }
        lock.lock();
        if (failed && !failure) failure = failed;
        queueFirst = (queueFirst + 1) % kAheadFrames;
        --queued;
        queuedBytes -= f.bytes;
        const bool whole = !f.prepared;
        if (whole) --queuedWhole;
        if (queued == 0) slot.Release();
        if (callerWaiting && (queued <= kAheadFrames / 2 || (whole && queuedWhole == 0))) roomMade.notify_one();
    }
}

template <class Ready>
void GifWriter::Impl::WaitOnCaller(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        callerWaiting = true;
        const bool done = roomMade.wait_for(lock, kProgressInterval, ready);
        callerWaiting = false;
        if (done || !keepGoing) continue;
        lock.unlock();
        const bool goOn = keepGoing();
        lock.lock();
        if (goOn) continue;
        abandoned.store(true);
        callerWaiting = true;
        roomMade.wait(lock, [this] { return queued == 0; });
        callerWaiting = false;
        failure = std::make_exception_ptr(ImagingError(Error(ErrorCode::Cancelled)));
    }
    if (failure) std::rethrow_exception(failure);
}

GifWriter::Impl::AheadFrame* GifWriter::Impl::Room(std::unique_lock<std::mutex>& lock, std::size_t bytes) {
    // Room for the frame: once the queue is full, the caller waits until
    // half of it is taken.
    if (queued == kAheadFrames || (queued > 0 && queuedBytes + bytes > kAheadBytes))
        WaitOnCaller(lock, [this, bytes] {
            return queued == 0 || (queued <= kAheadFrames / 2 && queuedBytes + bytes <= kAheadBytes);
        });
    if (failure) std::rethrow_exception(failure);
    if (queued == 0) {
        // The thread takes frames only while the process has a helper
        // thread to spare; otherwise they are taken here, as without it.
        HelperThreadSlot taken = HelperThreadSlot::TryTake();
        if (!taken) return nullptr;
        if (!worker.joinable()) {
            try {
                worker = std::thread(&Impl::Run, this);
            } catch (const std::system_error&) {
                workerFailed = true;
                return nullptr;
            }
        }
        slot = std::move(taken);
    }
    // Only the caller queues frames, so the place after the last one stays
    // free while it is filled.
    if (ahead.empty()) ahead.resize(kAheadFrames);
    return &ahead[(queueFirst + queued) % kAheadFrames];
}

void GifWriter::Impl::Queued(std::unique_lock<std::mutex>& lock, std::size_t bytes, bool whole) {
    ++queued;
    queuedBytes += bytes;
    if (whole) ++queuedWhole;
    const bool wake = workerWaiting;
    lock.unlock();
    if (wake) workArrived.notify_one();
}

bool GifWriter::Impl::HandAhead(const FramePicture& picture, FrameRect area, int delay) {
    if (!aheadWanted || workerFailed || handed <= kAheadAfter || area.Area() > kAheadPixels ||
        area.Area() < kAheadFloor || WaysAheadFor(area))
        return false;
    const std::size_t bytes = area.Area() * (picture.indexed ? 1 : 4);
    std::unique_lock<std::mutex> lock(mutex);
    AheadFrame* place = Room(lock, bytes);
    if (place == nullptr) return false;
    AheadFrame& f = *place;
    lock.unlock();
    f.prepared = false;
    f.width = picture.width;
    f.height = picture.height;
    f.area = area;
    f.delay = delay;
    f.bytes = bytes;
    const auto rows = static_cast<std::size_t>(area.height);
    if (picture.indexed) {
        f.part.MakeIndexed(area.width, area.height);
        f.part.colours = picture.colours;
        f.part.colourCount = picture.colourCount;
        const auto n = static_cast<std::size_t>(area.width);
        for (std::size_t y = 0; y < rows; ++y)
            std::memcpy(f.part.indices.data() + y * n,
                        picture.indices.data() +
                            (static_cast<std::size_t>(area.top) + y) * static_cast<std::size_t>(picture.width) +
                            static_cast<std::size_t>(area.left),
                        n);
    } else {
        f.part.MakeRgba(std::max(area.width, 1), std::max(area.height, 1));
        const std::size_t n = static_cast<std::size_t>(area.width) * 4;
        for (std::size_t y = 0; y < rows; ++y)
            std::memcpy(f.part.rgba.Row(static_cast<int>(y)),
                        picture.rgba.Row(area.top + static_cast<int>(y)) + static_cast<std::size_t>(area.left) * 4, n);
    }
    lock.lock();
    ++handedAhead;
    Queued(lock, bytes, true);
    return true;
}

void GifWriter::Impl::AddFrame(const FramePicture& picture, int delay, FrameRect changed) {
    if (handed == 0) {
        if (picture.width > kMaxGifSide || picture.height > kMaxGifSide)
            throw ImagingError(Error(ErrorCode::PictureTooLargeForGif));
        handedWidth = picture.width;
        handedHeight = picture.height;
    } else if (picture.width != handedWidth || picture.height != handedHeight) {
        throw ImagingError(
            Error(ErrorCode::FrameSizeMismatch).Values(handedWidth, handedHeight, picture.width, picture.height));
    }
    const FrameRect area =
        handed == 0 ? FrameRect{0, 0, picture.width, picture.height} : Clip(changed, picture.width, picture.height);
    ++handed;
    if (HandAhead(picture, area, delay)) return;
    // Taken here: the frames queued before go first, and a failure of
    // theirs is this call's; a small frame waits only for the frames whose
    // state it needs, not for the ways the thread is still encoding.
    const bool small = WaysAheadFor(area);
    if (small) {
        std::unique_lock<std::mutex> lock(mutex);
        WaitOnCaller(lock, [this] { return queuedWhole == 0; });
    } else {
        Settle();
    }
    Start(picture.width, picture.height);
    const PlacedPicture placed{picture.indexed ? &picture : nullptr, picture.indexed ? nullptr : &picture.rgba, 0, 0};
    struct WaysAhead {
        bool& on;
        ~WaysAhead() { on = false; }
    } const scope{waysAhead};
    waysAhead = small;
    if (picture.indexed)
        AddIndexed(placed, changed, delay);
    else
        AddRgba(placed, changed, delay);
}

GifWriter::GifWriter(std::filesystem::path spillFolder)
    : impl_(std::make_unique<Impl>(std::move(spillFolder))) {}

GifWriter::~GifWriter() = default;

void GifWriter::Add(const Bitmap& picture, int delay) {
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    impl_->Settle();
    impl_->Start(picture.Width(), picture.Height());
    ++impl_->handed;
    impl_->handedWidth = impl_->width;
    impl_->handedHeight = impl_->height;
    impl_->AddRgba(PlacedPicture{nullptr, &picture, 0, 0}, FrameRect{0, 0, picture.Width(), picture.Height()}, delay);
}

void GifWriter::Add(const FramePicture& picture, int delay, FrameRect changed) {
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    impl_->AddFrame(picture, delay, changed);
}

void GifWriter::SetFramesAhead(bool ahead) {
    impl_->Settle();
    impl_->aheadWanted = ahead;
}

void GifWriter::PreferColourOrder(std::vector<Pixel> colours) {
    impl_->Quiet();
    if (impl_->frames == 0) impl_->global.preferred = std::move(colours);
}

std::uint64_t GifWriter::PixelsTaken() const {
    impl_->Quiet();
    return impl_->pixelsTaken;
}

std::uint64_t GifWriter::SmallFrameEncodings() const {
    impl_->Quiet();
    return impl_->encoder.WaysEncoded();
}

std::uint64_t GifWriter::FramesTakenAhead() const { return impl_->handedAhead; }

std::uint64_t GifWriter::SmallFramesEncodedAhead() const { return impl_->waysHandedAhead; }

std::size_t GifWriter::FrameCount() const {
    impl_->Quiet();
    return impl_->frames;
}

void GifWriter::SetKeepGoing(std::function<bool()> keepGoing) {
    // Only ever called on the caller's thread, as the check is.
    impl_->Quiet();
    impl_->keepGoing = std::move(keepGoing);
}

void GifWriter::AddLoopExtension(std::uint16_t loops) {
    impl_->Settle();
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::LoopWithoutFrames));
    impl_->loops = loops;
}

void GifWriter::SaveToFile(const std::filesystem::path& path) {
    impl_->Settle();
    // Refused before the file is made, so a refusal leaves nothing behind.
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    FilePtr file = OpenFile(path, "wb");
    if (!file) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
    SaveToStream(file.get(), path);
    if (!CloseFile(file)) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
}

void GifWriter::SaveToStream(std::FILE* file, const std::filesystem::path& shownAs) {
    Impl& s = *impl_;
    s.Settle();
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
    impl_->Quiet();
    impl_->pipeline.Wait();
    impl_->store.SetMemoryLimit(bytes);
}

std::uint64_t GifWriter::EncodedBytes() const { return impl_->store.StoredBytes() + impl_->savedAround; }

std::size_t GifWriter::SpilledBytes() const {
    impl_->Quiet();
    impl_->pipeline.Wait();
    return impl_->store.SpilledBytes();
}

}  // namespace imaging
