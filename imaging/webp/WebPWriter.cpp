#include "imaging/webp/WebPWriter.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>

#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/files/StdioFile.h"

namespace imaging {
namespace {

constexpr std::size_t kHeaderBytes = 12;      // RIFF, its size, WEBP
constexpr std::size_t kFlagsAt = 20;          // VP8X's flags, after its chunk header
constexpr std::uint32_t kMostDuration = 0xFFFFFF;  // an ANMF duration is 24 bits
// A RIFF size is 32 bits, and readers keep a little below it.
constexpr std::uint64_t kMostFileBytes = 0xFFFFFFF6u;
constexpr std::uint8_t kAnimationFlag = 0x02;
constexpr std::uint8_t kAlphaFlag = 0x10;
constexpr std::uint8_t kNoBlend = 0x02;
constexpr std::uint8_t kDisposeToBackground = 0x01;
// Rows of a whole-canvas pass between two looks at whether to go on.
constexpr int kRowsBetweenChecks = 128;
// How hard libwebp's lossless encoder works on a frame: its method (0-6)
// and its quality (0-100, the effort of its searches). On pictures of many
// colours its defaults, 4 and 75: method 3 is twice as fast but a per cent
// or more larger (5 on a smooth zoom), and a lower quality saves a few per
// cent of the time and can come out larger than libwebp's own animation
// encoder. A picture of at most 256 colours drawn as it is spends most of
// its time in searches that gain it little: at quality 25 it is written in
// little more than half the time of 75, 3 % larger.
struct Effort {
    int method, quality;
};
constexpr Effort kLosslessEffort{4, 75};
constexpr Effort kPaletteLosslessEffort{4, 25};
// The colours libwebp's lossless encoder draws from a palette at most.
constexpr int kPaletteColours = 256;
// Two forms of a frame whose edges differ by less than this ratio (21/20)
// are both encoded, the smaller kept.
struct Ratio {
    std::uint64_t num, den;
};
constexpr Ratio kCloseEdges{21, 20};
// Frames encoded on helper threads while the caller goes on: at most so
// many in flight, each counted as the copies of its forms and what
// libwebp's lossless encoder holds while it encodes one: at most 32 bytes a
// pixel (2048 x 2048 noise: 130 MB beside its 16 MB picture; a gradient
// under half of that) and about 10 MB whatever the size (320 x 240 noise:
// 12.5 MB, 480 x 360: 11 MB).
constexpr std::size_t kMostPendingFrames = 8;
// Frames handed to the helper threads that none has taken yet: past so
// many, the caller encodes the oldest itself, so that no thread waits while
// the others work.
constexpr std::size_t kMostUnclaimed = 2;
constexpr std::uint64_t kEncoderBytesPerPixel = 32;
constexpr std::uint64_t kEncoderBytes = std::uint64_t{12} << 20;

[[noreturn]] void Refused(const char* what) {
    throw ImagingError(Error(ErrorCode::WebPRefused).Detail(what));
}

void Put24(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
}
void Put32(std::uint8_t* out, std::uint32_t value) {
    Put24(out, value);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}
std::uint32_t Get32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
           std::uint32_t{in[3]} << 24;
}

// An RGBA pixel as libwebp's ARGB word.
std::uint32_t ToArgb(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// Two pixels show the same: equal, or both fully transparent.
bool SameShown(const std::uint8_t* rgba, std::uint32_t argb) {
    return ToArgb(rgba) == argb || (rgba[3] == 0 && (argb >> 24) == 0);
}

// How many colours a rectangle of pixels holds, counted up to one more
// than most. pixel(x, y): the pixel as an ARGB word; check() is called
// between rows now and then.
template <class Pixel, class Check>
int ColoursUpTo(int width, int height, int most, const Pixel& pixel, const Check& check) {
    // Open addressing in a table at least four times as large as it fills.
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(most + 1) * 4) size *= 2;
    std::vector<std::uint32_t> colours(size);
    std::vector<bool> used(size);
    int count = 0;
    for (int y = 0; y < height; ++y) {
        if (y % kRowsBetweenChecks == kRowsBetweenChecks - 1) check();
        for (int x = 0; x < width; ++x) {
            const std::uint32_t colour = pixel(x, y);
            std::size_t at = (colour * 0x9E3779B1u) & (size - 1);
            while (used[at] && colours[at] != colour) at = (at + 1) & (size - 1);
            if (used[at]) continue;
            if (++count > most) return count;
            used[at] = true;
            colours[at] = colour;
        }
    }
    return count;
}

// How many pixels of a rectangle differ from the one on their left: a
// rough measure of what the lossless encoder spends on it.
template <class Pixel, class Check>
std::uint64_t Edges(int width, int height, const Pixel& pixel, const Check& check) {
    std::uint64_t edges = 0;
    for (int y = 0; y < height; ++y) {
        if (y % kRowsBetweenChecks == kRowsBetweenChecks - 1) check();
        for (int x = 1; x < width; ++x) edges += pixel(x, y) != pixel(x - 1, y) ? 1 : 0;
    }
    return edges;
}

struct PictureOwner {
    WebPPicture& picture;
    ~PictureOwner() { WebPPictureFree(&picture); }
};

struct MemoryOwner {
    WebPMemoryWriter& writer;
    ~MemoryOwner() { WebPMemoryWriterClear(&writer); }
};

// libwebp's progress hook: asks the function its user data points to.
int Hook(int, const WebPPicture* picture) {
    return (*static_cast<const std::function<bool()>*>(picture->user_data))() ? 1 : 0;
}

}  // namespace

WebPWriter::WebPWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t background,
                       const AnimationWriteSettings& settings)
    : file_(file),
      name_(std::move(name)),
      width_(width),
      height_(height),
      quality_(settings.quality),
      mostPendingBytes_(settings.framesInFlightBytes) {
    // The container can describe larger canvases than libwebp encodes.
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        Refused("the canvas is larger than the 16383 x 16383 pixels WebP can encode");
    if (width <= 0 || height <= 0) Refused("the canvas is empty");
    // The sizes and flags are set once the last frame is in, by seeking back.
    if (!SeekFile(file_, 0)) Refused("the output is not a file it can go back in");
    std::uint8_t head[kHeaderBytes + 18 + 14] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    std::uint8_t* vp8x = head + kHeaderBytes;
    std::memcpy(vp8x, "VP8X", 4);
    Put32(vp8x + 4, 10);
    vp8x[8] = kAnimationFlag;
    Put24(vp8x + 12, static_cast<std::uint32_t>(width - 1));
    Put24(vp8x + 15, static_cast<std::uint32_t>(height - 1));
    std::uint8_t* anim = vp8x + 18;
    std::memcpy(anim, "ANIM", 4);
    Put32(anim + 4, 6);
    Put32(anim + 8, background);
    anim[12] = anim[13] = 0;  // loop forever
    Write(head, sizeof head);
}

struct WebPWriter::PendingFrame {
    FrameRect rect;
    std::uint32_t duration = 0;
    bool disposed = false;  // to the background, once the next frame is known to need it
    // The forms to encode in the order tried, each with its picture (rows
    // together): the first is kept unless a later one is smaller.
    Form forms[2];
    std::vector<std::uint32_t> pixels[2];
    int formCount = 0;
    Encoded chosen;
    bool blend = false;
    std::size_t bytes = 0;  // counted against the most in flight
    std::size_t held = 0;   // encoded here, waiting for the frames before it
    std::atomic<bool> stop{false};
    // Set by the thread that encodes it, a helper's or the caller's; none
    // when its chunks were known at once.
    std::promise<void> result;
    std::future<void> done;

    std::size_t Copies() const { return (pixels[0].capacity() + pixels[1].capacity()) * sizeof(std::uint32_t); }
};

WebPWriter::~WebPWriter() { StopPending(); }

std::uint64_t WebPWriter::MostFrameInFlightBytes(int width, int height) {
    return kEncoderBytes + static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                               (2 * sizeof(std::uint32_t) + kEncoderBytesPerPixel);
}

std::uint64_t WebPWriter::FramesInFlightBytes(int width, int height, unsigned helpers) {
    if (helpers == 0) return 0;
    // The helpers' frames, those waiting for them and the one the caller took.
    const std::uint64_t frames = std::min<std::uint64_t>(helpers + kMostUnclaimed + 1, kMostPendingFrames);
    return frames * MostFrameInFlightBytes(width, height);
}

void WebPWriter::PictureDeleter::operator()(WebPPicture* picture) const {
    WebPPictureFree(picture);
    delete picture;
}

void WebPWriter::CheckGoing() const {
    if (!KeepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
}

void WebPWriter::Write(const void* data, std::size_t size) {
    if (written_ + size > kMostFileBytes) Refused("the animation is larger than a WebP file holds");
    if (std::fwrite(data, 1, size, file_) != size) throw ImagingError(Error(ErrorCode::WriteFailed, name_).System(errno));
    written_ += size;
}

void WebPWriter::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (!SeekFile(file_, offset) || std::fwrite(data, 1, size, file_) != size || !SeekFile(file_, written_))
        throw ImagingError(Error(ErrorCode::WriteFailed, name_).System(errno != 0 ? errno : EIO));
}

WebPWriter::Change WebPWriter::ChangedRect(const Bitmap& frame) const {
    Change change;
    int left = width_, right = -1, top = height_, bottom = -1;
    const FrameRect& last = lastRect_;
    for (int y = 0; y < height_; ++y) {
        if (y % kRowsBetweenChecks == kRowsBetweenChecks - 1) CheckGoing();
        const std::uint8_t* now = frame.Row(y);
        const std::uint32_t* before = shown_->argb + static_cast<std::ptrdiff_t>(y) * shown_->argb_stride;
        const bool rowInLast = y >= last.top && y < last.top + last.height;
        bool rowChanged = false;
        for (int x = 0; x < width_; ++x) {
            const std::uint8_t* a = now + static_cast<std::size_t>(x) * 4;
            if (SameShown(a, before[x])) continue;
            rowChanged = true;
            left = std::min(left, x);
            right = std::max(right, x);
            if (a[3] == 255) continue;
            change.opaque = false;
            if (!rowInLast || x < last.left || x >= last.left + last.width) change.clearable = false;
        }
        if (rowChanged) {
            top = std::min(top, y);
            bottom = y;
        }
    }
    if (bottom < 0) return change;
    // The container stores offsets halved.
    left &= ~1;
    top &= ~1;
    change.rect = FrameRect{left, top, right + 1 - left, bottom + 1 - top};
    return change;
}

WebPWriter::Encoded WebPWriter::Encode(WebPPicture& picture, Form form, std::optional<int> quality,
                                       const std::function<bool()>& keepGoing) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) Refused("libwebp's version does not match");
    if (quality) {
        config.lossless = 0;
        config.quality = static_cast<float>(*quality);
        // libwebp's lossy encoder analyses the picture and encodes its alpha
        // on a thread of its own beside the caller's, to the same bytes: the
        // 480 x 360 video at quality 75 in a tenth less time on two cores.
        // Only where helper threads are allowed at all. Its lossless encoder
        // gains nothing from it at these settings.
        config.thread_level = HelperThreadLimit() > 0 ? 1 : 0;
    } else {
        config.lossless = 1;
        const Effort effort = form.palette ? kPaletteLosslessEffort : kLosslessEffort;
        config.method = effort.method;
        config.quality = static_cast<float>(effort.quality);
        // A frame drawn as it is keeps the colours under its fully
        // transparent pixels. A blended one never shows them (they leave
        // the canvas as it was), so the encoder gives them whatever colour
        // costs least: on a frame whose unchanged pixels are left clear
        // that is most of its saving.
        config.exact = form.blended ? 0 : 1;
    }
    if (!WebPValidateConfig(&config)) Refused("the quality is out of range");
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    const MemoryOwner releaseMemory{memory};
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    picture.progress_hook = &Hook;
    picture.user_data = const_cast<std::function<bool()>*>(&keepGoing);
    if (!WebPEncode(&config, &picture)) {
        if (picture.error_code == VP8_ENC_ERROR_USER_ABORT) throw ImagingError(Error(ErrorCode::Cancelled));
        if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
            picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            Refused("out of memory");
        Refused("the frame encoder failed");
    }
    // A WebP file of one picture: the RIFF header, VP8X when it has alpha,
    // then the picture's own chunks, which go into the frame as they are.
    const std::uint8_t* bytes = memory.mem;
    const std::size_t size = memory.size;
    if (size < kHeaderBytes + 8) Refused("the frame encoder made no picture");
    std::size_t at = kHeaderBytes;
    if (std::memcmp(bytes + at, "VP8X", 4) == 0) {
        const std::uint32_t chunk = Get32(bytes + at + 4);
        at += 8 + chunk + (chunk & 1);
        if (at + 8 > size) Refused("the frame encoder made no picture");
    }
    Encoded encoded;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, size, &features) != VP8_STATUS_OK) Refused("the frame encoder made no picture");
    encoded.hasAlpha = features.has_alpha != 0;
    encoded.bytes.assign(bytes + at, bytes + size);
    return encoded;
}

void WebPWriter::WriteFrame(const FrameRect& rect, bool blend, bool disposed, const Encoded& encoded,
                            std::uint32_t duration) {
    if (encoded.bytes.size() > kMostFileBytes) Refused("the animation is larger than a WebP file holds");
    std::uint8_t head[24];
    std::memcpy(head, "ANMF", 4);
    Put32(head + 4, static_cast<std::uint32_t>(16 + encoded.bytes.size()));
    Put24(head + 8, static_cast<std::uint32_t>(rect.left / 2));
    Put24(head + 11, static_cast<std::uint32_t>(rect.top / 2));
    Put24(head + 14, static_cast<std::uint32_t>(rect.width - 1));
    Put24(head + 17, static_cast<std::uint32_t>(rect.height - 1));
    Put24(head + 20, duration);
    // Disposed of by nothing, unless the next frame must clear it.
    head[23] = static_cast<std::uint8_t>((blend ? 0 : kNoBlend) | (disposed ? kDisposeToBackground : 0));
    if (written_ + sizeof head + encoded.bytes.size() > kMostFileBytes)
        Refused("the animation is larger than a WebP file holds");
    lastDurationAt_ = written_ + 20;
    lastFlags_ = head[23];
    Write(head, sizeof head);
    Write(encoded.bytes.data(), encoded.bytes.size());
    anyAlpha_ = anyAlpha_ || encoded.hasAlpha;
}

void WebPWriter::PutFrame(const FrameRect& rect, bool blend, Encoded encoded, std::uint32_t duration) {
    lastRect_ = rect;
    lastDuration_ = duration;
    if (pending_.empty()) {
        WriteFrame(rect, blend, false, encoded, duration);
        return;
    }
    auto next = std::make_unique<PendingFrame>();
    next->rect = rect;
    next->duration = duration;
    next->chosen = std::move(encoded);
    next->blend = blend;
    next->held = next->chosen.bytes.capacity();
    heldBytes_ += next->held;
    pending_.push_back(std::move(next));
}

void WebPWriter::SetLastDuration(std::uint32_t ms) {
    lastDuration_ = ms;
    if (!pending_.empty()) {
        pending_.back()->duration = ms;
        return;
    }
    std::uint8_t bytes[3];
    Put24(bytes, ms);
    WriteAt(lastDurationAt_, bytes, sizeof bytes);
}

void WebPWriter::DisposeLast() {
    if (!pending_.empty()) {
        pending_.back()->disposed = true;
        return;
    }
    const std::uint8_t flags = static_cast<std::uint8_t>(lastFlags_ | kDisposeToBackground);
    WriteAt(lastDurationAt_ + 3, &flags, 1);
    lastFlags_ = flags;
}

void WebPWriter::Extend(std::uint32_t ms) {
    if (ms == 0) return;
    if (lastDuration_ + std::uint64_t{ms} <= kMostDuration) {
        SetLastDuration(lastDuration_ + ms);
        return;
    }
    // Longer than a frame may last: a frame that changes nothing (one clear
    // pixel, blended) goes on showing it.
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) Refused("libwebp's version does not match");
    const PictureOwner release{picture};
    picture.use_argb = 1;
    picture.width = picture.height = 1;
    if (!WebPPictureAlloc(&picture)) Refused("out of memory");
    picture.argb[0] = 0;
    const Encoded clear = Encode(picture, Form{true, false}, quality_, [this] { return KeepGoing(); });
    std::uint64_t left = ms;
    const std::uint32_t room = kMostDuration - lastDuration_;
    if (room > 0) {
        SetLastDuration(kMostDuration);
        left -= room;
    }
    while (left > 0) {
        const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kMostDuration));
        PutFrame(FrameRect{0, 0, 1, 1}, true, clear, part);
        left -= part;
    }
}

void WebPWriter::FillRect(const Bitmap& frame, const FrameRect& rect, Fill how, const FrameRect& cleared,
                          std::uint32_t* to, std::ptrdiff_t stride) const {
    const auto inCleared = [&cleared](int x, int y) {
        return x >= cleared.left && x < cleared.left + cleared.width && y >= cleared.top &&
               y < cleared.top + cleared.height;
    };
    for (int y = 0; y < rect.height; ++y, to += stride) {
        if (y % kRowsBetweenChecks == kRowsBetweenChecks - 1) CheckGoing();
        const std::uint8_t* from = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        const std::uint32_t* shown =
            shown_->argb + static_cast<std::ptrdiff_t>(rect.top + y) * shown_->argb_stride + rect.left;
        for (int x = 0; x < rect.width; ++x, from += 4) {
            const bool keep = how == Fill::AsItIs ||
                              (how == Fill::AfterClear && inCleared(rect.left + x, rect.top + y)) ||
                              !SameShown(from, shown[x]);
            to[x] = keep ? ToArgb(from) : 0u;
        }
    }
}

void WebPWriter::Add(const Bitmap& frame, FrameDuration duration) {
    if (frame.Width() != width_ || frame.Height() != height_)
        throw ImagingError(Error(ErrorCode::FrameSizeMismatch).Values(width_, height_, frame.Width(), frame.Height()));
    const std::uint64_t ms =
        duration.denominator == 0 ? duration.numerator
                                  : (std::uint64_t{duration.numerator} * 1000 + duration.denominator / 2) / duration.denominator;
    if (timestamp_ + ms > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        Refused("the animation is too long");
    WriteDone();

    // How the frame is drawn. As it is (no blend): exact in libwebp, but a
    // reader that lays every frame with alpha over the canvas (ImageMagick)
    // shows it right only where it is opaque. Blended, with what did not
    // change left clear: right in every reader, when every change is opaque.
    // After the frame before is disposed to the background: the only way to
    // make pixels more transparent in every reader, when those lie within
    // the frame before.
    FrameRect rect{0, 0, width_, height_};
    Change change;
    if (any_) {
        change = ChangedRect(frame);
        rect = change.rect;
        if (rect.width == 0) {
            Extend(static_cast<std::uint32_t>(ms));
            timestamp_ += ms;
            return;
        }
    } else {
        shown_.reset(new WebPPicture);
        if (!WebPPictureInit(shown_.get())) Refused("libwebp's version does not match");
        shown_->use_argb = 1;
        shown_->width = width_;
        shown_->height = height_;
        if (!WebPPictureAlloc(shown_.get())) Refused("out of memory");
    }
    const FrameRect cleared = lastRect_;
    const auto inCleared = [&cleared](int x, int y) {
        return x >= cleared.left && x < cleared.left + cleared.width && y >= cleared.top &&
               y < cleared.top + cleared.height;
    };

    // The forms to encode, and the rectangle where what is shown becomes
    // the frame's own pixels.
    Form forms[2];
    Fill fills[2];
    int formCount = 0;
    const auto addForm = [&](Form form, Fill fill) {
        forms[formCount] = form;
        fills[formCount] = fill;
        ++formCount;
    };
    FrameRect shownRect = rect;
    if (!any_ || (!change.opaque && !change.clearable)) {
        addForm(Form{false, false}, Fill::AsItIs);
    } else if (change.opaque) {
        // Which forms are worth encoding. Drawn as it is, a rectangle of at
        // most 256 colours is a palette picture, far smaller than one of
        // more; blended, its clear pixels are a colour more. When only one
        // of the two is a palette picture, that one. When both are, the one
        // with clearly fewer edges, and both (the smaller kept) when they
        // are close. When neither is, the blended one, and both unless it
        // has clearly fewer edges (a picture of many colours drawn as it is
        // wins on edges less often). Partly transparent pixels are only
        // ever blended; a lossy frame is tried both ways.
        const auto blendedArgb = [this, &frame, &rect](int x, int y) {
            const std::uint8_t* p = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left + x) * 4;
            const std::uint32_t shown =
                shown_->argb[static_cast<std::ptrdiff_t>(rect.top + y) * shown_->argb_stride + rect.left + x];
            return SameShown(p, shown) ? 0u : ToArgb(p);
        };
        const auto frameArgb = [&frame, &rect](int x, int y) {
            return ToArgb(frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left + x) * 4);
        };
        const auto check = [this] { CheckGoing(); };
        bool allOpaque = true;
        for (int y = 0; y < rect.height && allOpaque; ++y) {
            const std::uint8_t* p = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
            for (int x = 0; x < rect.width; ++x)
                if (p[static_cast<std::size_t>(x) * 4 + 3] != 255) allOpaque = false;
        }
        bool tryWhole = allOpaque;
        bool tryBlend = true;
        bool wholePalette = false;
        if (allOpaque && !quality_) {
            wholePalette =
                ColoursUpTo(rect.width, rect.height, kPaletteColours, frameArgb, check) <= kPaletteColours;
            const bool blendedPalette =
                ColoursUpTo(rect.width, rect.height, kPaletteColours, blendedArgb, check) <= kPaletteColours;
            if (wholePalette != blendedPalette) {
                tryWhole = wholePalette;
                tryBlend = blendedPalette;
            } else {
                const std::uint64_t blendedEdges = Edges(rect.width, rect.height, blendedArgb, check);
                const std::uint64_t wholeEdges = Edges(rect.width, rect.height, frameArgb, check);
                tryWhole = blendedEdges * kCloseEdges.num >= wholeEdges * kCloseEdges.den;
                tryBlend = !wholePalette || blendedEdges * kCloseEdges.den <= wholeEdges * kCloseEdges.num;
            }
        }
        if (tryBlend) addForm(Form{true, false}, Fill::Blend);
        if (tryWhole) addForm(Form{false, wholePalette}, Fill::AsItIs);
    } else {
        // The frame before is cleared away first; drawn after it: what
        // shows within it (not clear) and what changed outside it.
        const int right = std::max(rect.left + rect.width, cleared.left + cleared.width);
        const int bottom = std::max(rect.top + rect.height, cleared.top + cleared.height);
        const FrameRect both{std::min(rect.left, cleared.left), std::min(rect.top, cleared.top),
                             right - std::min(rect.left, cleared.left), bottom - std::min(rect.top, cleared.top)};
        int left = width_, last = -1, top = height_, end = -1;
        for (int y = both.top; y < both.top + both.height; ++y) {
            if ((y - both.top) % kRowsBetweenChecks == kRowsBetweenChecks - 1) CheckGoing();
            const std::uint8_t* from = frame.Row(y);
            const std::uint32_t* before = shown_->argb + static_cast<std::ptrdiff_t>(y) * shown_->argb_stride;
            for (int x = both.left; x < both.left + both.width; ++x) {
                const std::uint8_t* p = from + static_cast<std::size_t>(x) * 4;
                if (inCleared(x, y) ? p[3] == 0 : SameShown(p, before[x])) continue;
                left = std::min(left, x);
                last = std::max(last, x);
                top = std::min(top, y);
                end = y;
            }
        }
        // Nothing left to draw: one clear pixel, blended, is the frame.
        rect = end < 0 ? FrameRect{cleared.left, cleared.top, 1, 1}
                       : FrameRect{left & ~1, top & ~1, last + 1 - (left & ~1), end + 1 - (top & ~1)};
        addForm(Form{true, false}, Fill::AfterClear);
        // What shows now, within both: the frame's own pixels.
        shownRect = both;
        DisposeLast();
    }
    const auto first = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kMostDuration));
    const auto shownAt = [this](const FrameRect& r) {
        return shown_->argb + static_cast<std::ptrdiff_t>(r.top) * shown_->argb_stride + r.left;
    };

    // On a helper thread, from copies of the forms, when one is free and
    // they and the encoder's work fit beside the frames in flight; here
    // otherwise.
    const std::size_t pixels = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height);
    const std::uint64_t need = kEncoderBytes + std::uint64_t{pixels} * (sizeof(std::uint32_t) * static_cast<std::uint64_t>(formCount) +
                                                                  kEncoderBytesPerPixel);
    bool queued = false;
    if (pending_.size() < kMostPendingFrames && pendingBytes_ + need <= mostPendingBytes_ && HelperThreadLimit() > 0) {
        std::unique_ptr<PendingFrame> next;
        if (spare_.empty()) {
            next = std::make_unique<PendingFrame>();
        } else {
            next = std::move(spare_.back());
            spare_.pop_back();
            spareBytes_ -= next->Copies();
            next->stop = false;
            next->disposed = false;
        }
        for (int i = 0; i < 2; ++i) {
            std::vector<std::uint32_t>& copy = next->pixels[i];
            // A spare's buffer is kept when it is of the size needed, so
            // that what the frame holds is what was counted.
            if (i >= formCount || copy.capacity() != pixels) std::vector<std::uint32_t>().swap(copy);
            if (i < formCount) copy.resize(pixels);
        }
        next->rect = rect;
        next->duration = first;
        next->formCount = formCount;
        next->bytes = next->Copies() + static_cast<std::size_t>(kEncoderBytes + pixels * kEncoderBytesPerPixel);
        for (int i = 0; i < formCount; ++i) {
            next->forms[i] = forms[i];
            FillRect(frame, rect, fills[i], cleared, next->pixels[i].data(), rect.width);
        }
        next->result = std::promise<void>();
        next->done = next->result.get_future();
        PendingFrame& job = *next;
        pendingBytes_ += job.bytes;
        lastRect_ = rect;
        lastDuration_ = first;
        pending_.push_back(std::move(next));
        Hand(job);
        queued = true;
    }
    if (queued) {
        FillRect(frame, shownRect, Fill::AsItIs, cleared, shownAt(shownRect), shown_->argb_stride);
        // More than one frame waiting for a helper: the caller encodes the
        // oldest of them itself, then goes on with the next frame.
        while (PendingFrame* oldest = Claim(kMostUnclaimed)) EncodeJob(*oldest, [this] { return KeepGoing(); });
    } else {
        // Here, while the frames before it may still be encoded on helper
        // threads: each form filled in the picture of what is shown and
        // encoded from a view of it; once encoded, it is the frame's own
        // pixels again.
        Encoded chosen;
        bool blend = false;
        const std::function<bool()> keepGoing = [this] { return KeepGoing(); };
        for (int i = 0; i < formCount; ++i) {
            FillRect(frame, rect, fills[i], cleared, shownAt(rect), shown_->argb_stride);
            WebPPicture view;
            if (!WebPPictureInit(&view)) Refused("libwebp's version does not match");
            const PictureOwner release{view};
            if (!WebPPictureView(shown_.get(), rect.left, rect.top, rect.width, rect.height, &view))
                Refused("out of memory");
            Encoded encoded = Encode(view, forms[i], quality_, keepGoing);
            if (i == 0 || encoded.bytes.size() < chosen.bytes.size()) {
                chosen = std::move(encoded);
                blend = forms[i].blended;
            }
        }
        FillRect(frame, shownRect, Fill::AsItIs, cleared, shownAt(shownRect), shown_->argb_stride);
        // Held until the frames before it are written, when it fits: the
        // frames encoded here and waiting hold at most what the frames in
        // flight may, beside them.
        if (pending_.size() >= kMostPendingFrames || heldBytes_ + chosen.bytes.size() > mostPendingBytes_)
            while (!pending_.empty()) WriteOldest();
        PutFrame(rect, blend, std::move(chosen), first);
    }
    if (ms > first) Extend(static_cast<std::uint32_t>(ms - first));
    timestamp_ += ms;

    any_ = true;
}

void WebPWriter::EncodeJob(PendingFrame& job, const std::function<bool()>& keepGoing) const {
    try {
        for (int i = 0; i < job.formCount; ++i) {
            WebPPicture picture;
            if (!WebPPictureInit(&picture)) Refused("libwebp's version does not match");
            const PictureOwner release{picture};
            picture.use_argb = 1;
            picture.width = job.rect.width;
            picture.height = job.rect.height;
            picture.argb = job.pixels[i].data();
            picture.argb_stride = job.rect.width;
            Encoded encoded = Encode(picture, job.forms[i], quality_, keepGoing);
            if (i == 0 || encoded.bytes.size() < job.chosen.bytes.size()) {
                job.chosen = std::move(encoded);
                job.blend = job.forms[i].blended;
            }
        }
        job.result.set_value();
    } catch (...) {
        job.result.set_exception(std::current_exception());
    }
}

void WebPWriter::Hand(PendingFrame& job) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    unclaimed_.push_back(&job);
    // Helpers that ran out of frames have returned, or are returning.
    helpers_.erase(std::remove_if(helpers_.begin(), helpers_.end(),
                                  [](const std::future<void>& helper) {
                                      return helper.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                  }),
                   helpers_.end());
    if (helpersRunning_ >= kMostPendingFrames) return;
    HelperThreadSlot slot = HelperThreadSlot::TryTake();
    // None free: the frame waits for a helper that runs, or the caller.
    if (!slot) return;
    ++helpersRunning_;
    try {
        helpers_.push_back(std::async(std::launch::async, [this, held = std::move(slot)]() mutable {
            // The share is given back as soon as the work ends.
            const HelperThreadSlot mine = std::move(held);
            for (;;) {
                PendingFrame* next = nullptr;
                {
                    const std::lock_guard<std::mutex> taking(queueMutex_);
                    if (unclaimed_.empty()) {
                        --helpersRunning_;
                        return;
                    }
                    next = unclaimed_.front();
                    unclaimed_.pop_front();
                }
                EncodeJob(*next, [next] { return !next->stop.load(); });
            }
        }));
    } catch (const std::system_error&) {
        --helpersRunning_;
    }
}

WebPWriter::PendingFrame* WebPWriter::Claim(std::size_t leave, const PendingFrame* only) {
    const std::lock_guard<std::mutex> lock(queueMutex_);
    if (unclaimed_.size() <= leave || (only != nullptr && unclaimed_.front() != only)) return nullptr;
    PendingFrame* oldest = unclaimed_.front();
    unclaimed_.pop_front();
    return oldest;
}

void WebPWriter::StopPending() {
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        unclaimed_.clear();
    }
    for (const auto& job : pending_) job->stop = true;
    for (const std::future<void>& helper : helpers_) helper.wait();
    helpers_.clear();
    pending_.clear();
    pendingBytes_ = 0;
    heldBytes_ = 0;
}

void WebPWriter::WriteOldest() {
    PendingFrame& job = *pending_.front();
    if (job.done.valid()) {
        // Not taken by a helper yet: encoded here.
        if (PendingFrame* mine = Claim(0, &job)) EncodeJob(*mine, [this] { return KeepGoing(); });
        try {
            WaitForHelper(job.done, [this] { return KeepGoing(); });
        } catch (...) {
            StopPending();
            throw;
        }
    }
    WriteFrame(job.rect, job.blend, job.disposed, job.chosen, job.duration);
    pendingBytes_ -= job.bytes;
    heldBytes_ -= job.held;
    const std::size_t copies = job.Copies();
    if (copies > 0 && spareBytes_ + copies + pendingBytes_ <= mostPendingBytes_) {
        spareBytes_ += copies;
        spare_.push_back(std::move(pending_.front()));
    }
    pending_.pop_front();
}

void WebPWriter::WriteDone() {
    while (!pending_.empty() && (!pending_.front()->done.valid() ||
                                 pending_.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
        WriteOldest();
}

void WebPWriter::Finish() {
    if (!any_) Refused("the animation has no frame");
    while (!pending_.empty()) WriteOldest();
    std::uint8_t size[4];
    Put32(size, static_cast<std::uint32_t>(written_ - 8));
    WriteAt(4, size, sizeof size);
    const std::uint8_t flags = static_cast<std::uint8_t>(kAnimationFlag | (anyAlpha_ ? kAlphaFlag : 0));
    WriteAt(kFlagsAt, &flags, 1);
}

}  // namespace imaging
