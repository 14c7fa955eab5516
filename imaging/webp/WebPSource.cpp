#include "imaging/webp/WebPSource.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/webp/WebPSignature.h"

namespace imaging {
namespace {

// A file larger than this is refused before it is read into memory, where
// the demuxer needs it whole.
constexpr std::uint64_t kMostFileBytes = std::uint64_t{1} << 31;
// What is read between two looks at whether to go on.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

[[noreturn]] void Damaged(const std::filesystem::path& path, const std::string& what) {
    throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::WebPDamaged).Detail(what)));
}

// src over dst, both straight RGBA, with the integer arithmetic of libwebp's
// animation decoder, so both compose the same bytes.
std::uint8_t BlendChannel(std::uint32_t src, std::uint8_t srcA, std::uint32_t dst, std::uint8_t dstA,
                          std::uint32_t scale) {
    // Here dstA is the weight BlendPixel worked out, not the pixel's stored alpha. As scale is at
    // most 2^24 / (srcA + dstA), the product stays within 255 * 2^24 and fits 32 bits.
    const std::uint32_t unscaled = src * srcA + dst * dstA;
    return static_cast<std::uint8_t>((unscaled * scale) >> 24);
}
void BlendPixel(const std::uint8_t* src, std::uint8_t* dst) {
    const std::uint8_t srcA = src[3];
    // Also keeps blendA from being 0 in the division below, when both pixels are fully
    // transparent.
    if (srcA == 0) return;
    // The copy is exact where the formula would round down: at alpha 255 a colour of 200 would
    // come out as 199.
    if (srcA == 255) {
        std::memcpy(dst, src, 4);
        return;
    }
    const std::uint8_t dstA = dst[3];
    // Using 256 keeps srcA + dstFactor within 255. For example, srcA 128 over dstA 255 gives 255 *
    // 128 >> 8 = 127 and blendA 255; colour 200 over 100 then becomes 150.
    const auto dstFactor = static_cast<std::uint8_t>((dstA * (256 - srcA)) >> 8);
    const auto blendA = static_cast<std::uint8_t>(srcA + dstFactor);
    const std::uint32_t scale = (1u << 24) / blendA;
    for (int c = 0; c < 3; ++c) dst[c] = BlendChannel(src[c], srcA, dst[c], dstFactor, scale);
    dst[3] = blendA;
}

}  // namespace

void WebPSource::DemuxDeleter::operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }

void WebPSource::AddCutFrame() {
    // The ANMF chunk after the frames listed, when its header is there.
    const auto le = [this](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = bytes; i-- > 0;) value = value << 8 | bytes_[at + static_cast<std::size_t>(i)];
        return value;
    };
    std::size_t seen = 0;
    for (std::size_t at = kWebPSignatureSize; at + 8 <= bytes_.size();) {
        const std::uint32_t size = le(at + 4, 4);
        const bool anmf = std::memcmp(bytes_.data() + at, "ANMF", 4) == 0;
        if (anmf && seen++ == frames_.size()) {
            constexpr std::size_t kHead = 8 + 16;
            if (at + kHead > bytes_.size()) return;
            FrameRecord frame;
            frame.rect = FrameRect{2 * static_cast<int>(le(at + 8, 3)), 2 * static_cast<int>(le(at + 11, 3)),
                                   static_cast<int>(le(at + 14, 3)) + 1, static_cast<int>(le(at + 17, 3)) + 1};
            if (frame.rect.left + frame.rect.width > width_ || frame.rect.top + frame.rect.height > height_) return;
            frame.duration = static_cast<int>(le(at + 20, 3));
            const std::uint8_t flags = bytes_[at + 23];
            frame.disposeToBackground = (flags & 1u) != 0;
            frame.blend = (flags & 2u) == 0;
            frame.data = bytes_.data() + at + kHead;
            frame.size = bytes_.size() - (at + kHead);
            frame.cut = true;
            frames_.push_back(frame);
            return;
        }
        if (std::uint64_t{at} + 8 + size + (size & 1) > bytes_.size()) return;
        at += 8 + size + (size & 1);
    }
}

void WebPSource::ReadByRiffSize(std::FILE* file, const std::function<bool()>& keepGoing) {
    // The RIFF header says how long the file is; what follows it is not read.
    bytes_.resize(kWebPSignatureSize);
    const std::size_t head = std::fread(bytes_.data(), 1, bytes_.size(), file);
    if (head < bytes_.size() && std::ferror(file))
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).System(errno != 0 ? errno : EIO));
    bytes_.resize(head);
    if (head < kWebPSignatureSize || !BeginsLikeWebP(bytes_.data(), head)) return;  // the demuxer says what it is
    const std::uint64_t riff = std::uint64_t{bytes_[4]} | std::uint64_t{bytes_[5]} << 8 |
                               std::uint64_t{bytes_[6]} << 16 | std::uint64_t{bytes_[7]} << 24;
    const std::uint64_t total = riff + 8;
    std::error_code sizeError;
    const std::uintmax_t fileSize = std::filesystem::file_size(path_, sizeError);
    const std::uint64_t expected = sizeError ? total : std::min<std::uint64_t>(total, fileSize);
    if (expected > kMostFileBytes)
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PictureTooLarge)));
    bytes_.reserve(static_cast<std::size_t>(expected));
    while (bytes_.size() < total) {
        if (keepGoing && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
        const std::size_t at = bytes_.size();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, total - at));
        if (at + want > kMostFileBytes)
            throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PictureTooLarge)));
        bytes_.resize(at + want);
        const std::size_t got = std::fread(bytes_.data() + at, 1, want, file);
        bytes_.resize(at + got);
        if (got < want) {
            if (std::ferror(file))
                throw ImagingError(Error(ErrorCode::ReadFailed, path_).System(errno != 0 ? errno : EIO));
            cut_ = true;  // the file ends before the size its header gives
            break;
        }
    }
}

WebPSource::WebPSource(const std::filesystem::path& path, const std::function<bool()>& keepGoing) : path_(path) {
    OpenedForReading opened = OpenForReading(path);
    if (opened.notRegular) throw ImagingError(Error(ErrorCode::SpecialFile, path));
    if (!opened.file) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(opened.error));
    ReadByRiffSize(opened.file.get(), keepGoing);

    // A cut file still gives its frames, the last one as far as it goes.
    const WebPData data{bytes_.data(), bytes_.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    demux_.reset(WebPDemuxPartial(&data, &state));
    if (!demux_ || state == WEBP_DEMUX_PARSE_ERROR || state == WEBP_DEMUX_PARSING_HEADER)
        Damaged(path, "libwebp cannot read it");
    const bool whole = state == WEBP_DEMUX_DONE && !cut_;
    const std::uint32_t w = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t h = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
    if (w == 0 || h == 0) Damaged(path, "the canvas is empty");
    if (w > (1u << 24) || h > (1u << 24))
        throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::PictureTooLarge)));
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    background_ = WebPDemuxGetI(demux_.get(), WEBP_FF_BACKGROUND_COLOR);

    WebPIterator iter;
    if (WebPDemuxGetFrame(demux_.get(), 1, &iter)) {
        do {
            FrameRecord frame;
            if (iter.width <= 0 || iter.height <= 0 || iter.x_offset < 0 || iter.y_offset < 0 ||
                iter.x_offset + iter.width > width_ || iter.y_offset + iter.height > height_) {
                WebPDemuxReleaseIterator(&iter);
                Damaged(path, "a frame is outside the canvas");
            }
            frame.rect = FrameRect{iter.x_offset, iter.y_offset, iter.width, iter.height};
            frame.duration = iter.duration;
            frame.disposeToBackground = iter.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
            frame.blend = iter.blend_method == WEBP_MUX_BLEND;
            frame.hasAlpha = iter.has_alpha != 0;
            frame.data = iter.fragment.bytes;
            frame.size = iter.fragment.size;
            frame.cut = iter.complete == 0;
            WebPBitstreamFeatures features;
            if (WebPGetFeatures(frame.data, frame.size, &features) == VP8_STATUS_OK && features.format != 2)
                lossy_ = true;
            frames_.push_back(frame);
            // A cut frame is the last there is.
            if (frame.cut) break;
        } while (WebPDemuxNextFrame(&iter));
        WebPDemuxReleaseIterator(&iter);
    }
    // The demuxer lists no frame of an animation whose ANMF chunk is cut.
    if (!whole && (frames_.empty() || !frames_.back().cut) &&
        (WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0)
        AddCutFrame();
    if (frames_.empty()) Damaged(path, "it holds no frame");
    const auto last = static_cast<std::uint32_t>(frames_.size() - 1);
    if (frames_.back().cut)
        damage_ = SourceDamage{SourceDamage::Kind::ImageEndsEarly, last, 0};
    else if (!whole)
        // The container does not say how many frames it holds.
        damage_ = SourceDamage{SourceDamage::Kind::FileEndsEarly, last, 0};
    // The canvas is made when the first frame is composed: a file waiting
    // for the memory its road needs holds no canvas meanwhile.
    Rewind();
}

WebPSource::~WebPSource() = default;

// Milliseconds as a fraction of a second: 40 becomes 40/1000. A negative duration counts as 0, and
// a frame past the end gives a default FrameDuration.
FrameDuration WebPSource::Duration(std::uint32_t frame) const {
    if (frame >= frames_.size()) return {};
    return {static_cast<std::uint32_t>(std::max(frames_[frame].duration, 0)), 1000};
}

void WebPSource::EnsureCanvas() {
    if (canvas_.Width() != width_ || canvas_.Height() != height_) canvas_ = Bitmap(width_, height_);
}

void WebPSource::Rewind() {
    // A canvas not made yet is made cleared.
    if (canvas_.ByteSize() > 0)
        std::memset(canvas_.Data(), 0, canvas_.ByteSize());
    next_ = 0;
    pendingClear_ = false;
    lastWasKey_ = false;
    pendingRect_ = {};
}

void WebPSource::ComposeNext() {
    if (next_ >= frames_.size()) throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(next_));
    EnsureCanvas();
    const std::size_t stride = canvas_.Stride();
    const FrameRecord& frame = frames_[next_];
    // A key frame is drawn onto a cleared canvas as it is: the first; one that
    // covers the canvas and has no alpha or does not blend; one after a frame
    // cleared that covered the canvas or was itself drawn onto a cleared one.
    // The result is the same as drawing it over what is there, but the
    // blending arithmetic rounds, and viewers draw key frames as they are.
    const auto full = [this](const FrameRect& r) { return r.width == width_ && r.height == height_; };
    // A cut frame never is: the rows it does not reach show what was there.
    const bool key = next_ == 0 || (!frame.cut && (!frame.hasAlpha || !frame.blend) && full(frame.rect)) ||
                     (pendingClear_ && (full(pendingRect_) || lastWasKey_));
    if (key)
        std::memset(canvas_.Data(), 0, canvas_.ByteSize());
    else if (pendingClear_)
        for (int y = 0; y < pendingRect_.height; ++y)
            std::memset(canvas_.Data() + static_cast<std::size_t>(pendingRect_.top + y) * stride +
                            static_cast<std::size_t>(pendingRect_.left) * 4,
                        0, static_cast<std::size_t>(pendingRect_.width) * 4);
    std::uint8_t* const at =
        canvas_.Data() + static_cast<std::size_t>(frame.rect.top) * stride + static_cast<std::size_t>(frame.rect.left) * 4;
    const bool asItIs = key || !frame.blend;
    if (asItIs && !frame.cut) {
        // Straight into the canvas: nothing under the frame is kept.
        const std::size_t room = stride * static_cast<std::size_t>(frame.rect.height - 1) +
                                 static_cast<std::size_t>(frame.rect.width) * 4;
        if (WebPDecodeRGBAInto(frame.data, frame.size, at, room, static_cast<int>(stride)) == nullptr)
            Damaged(path_, "frame " + std::to_string(next_ + 1) + " cannot be decoded");
        Composed(frame, key);
        return;
    }
    framePixels_.Reshape(frame.rect.width, frame.rect.height);
    int rows = frame.rect.height;
    if (frame.cut) {
        // The rows its data reaches; the rest of the frame is not drawn.
        rows = 0;
        WebPIDecoder* decoder = WebPINewRGB(MODE_RGBA, framePixels_.Data(), framePixels_.ByteSize(),
                                            static_cast<int>(framePixels_.Stride()));
        if (decoder == nullptr) throw ImagingError(Error(ErrorCode::NoMemory));
        const VP8StatusCode status = WebPIUpdate(decoder, frame.data, frame.size);
        int lastY = 0;
        if ((status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) &&
            WebPIDecGetRGB(decoder, &lastY, nullptr, nullptr, nullptr) != nullptr)
            rows = std::clamp(lastY, 0, frame.rect.height);
        WebPIDelete(decoder);
    } else if (WebPDecodeRGBAInto(frame.data, frame.size, framePixels_.Data(), framePixels_.ByteSize(),
                                  static_cast<int>(framePixels_.Stride())) == nullptr) {
        Damaged(path_, "frame " + std::to_string(next_ + 1) + " cannot be decoded");
    }
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* to = at + static_cast<std::size_t>(y) * stride;
        const std::uint8_t* from = framePixels_.Row(y);
        if (asItIs) {
            std::memcpy(to, from, static_cast<std::size_t>(frame.rect.width) * 4);
            continue;
        }
        // Where the frame before was just cleared nothing is under the
        // frame: its pixels are taken as they are, as libwebp does.
        const int canvasY = frame.rect.top + y;
        const bool rowCleared = pendingClear_ && canvasY >= pendingRect_.top &&
                                canvasY < pendingRect_.top + pendingRect_.height;
        for (int x = 0; x < frame.rect.width; ++x) {
            const int canvasX = frame.rect.left + x;
            if (rowCleared && canvasX >= pendingRect_.left && canvasX < pendingRect_.left + pendingRect_.width)
                std::memcpy(to + x * 4, from + x * 4, 4);
            else
                BlendPixel(from + x * 4, to + x * 4);
        }
    }
    Composed(frame, key);
}

void WebPSource::Composed(const FrameRecord& frame, bool key) {
    pendingClear_ = frame.disposeToBackground;
    lastWasKey_ = key;
    pendingRect_ = frame.rect;
    ++next_;
}

void WebPSource::SaveState(std::vector<std::uint8_t>& out) const {
    const std::uint32_t head[6] = {next_,
                                   (pendingClear_ ? 1u : 0u) | (lastWasKey_ ? 2u : 0u),
                                   static_cast<std::uint32_t>(pendingRect_.left),
                                   static_cast<std::uint32_t>(pendingRect_.top),
                                   static_cast<std::uint32_t>(pendingRect_.width),
                                   static_cast<std::uint32_t>(pendingRect_.height)};
    const std::size_t canvasBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
    out.resize(sizeof head + canvasBytes);
    std::memcpy(out.data(), head, sizeof head);
    // A canvas not made yet is a clear one.
    if (canvas_.ByteSize() == canvasBytes)
        std::memcpy(out.data() + sizeof head, canvas_.Data(), canvasBytes);
    else
        std::memset(out.data() + sizeof head, 0, canvasBytes);
}

void WebPSource::RestoreState(const std::vector<std::uint8_t>& state) {
    EnsureCanvas();
    std::uint32_t head[6];
    if (state.size() != sizeof head + canvas_.ByteSize()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    std::memcpy(head, state.data(), sizeof head);
    next_ = head[0];
    pendingClear_ = (head[1] & 1u) != 0;
    lastWasKey_ = (head[1] & 2u) != 0;
    pendingRect_ = FrameRect{static_cast<int>(head[2]), static_cast<int>(head[3]), static_cast<int>(head[4]),
                             static_cast<int>(head[5])};
    std::memcpy(canvas_.Data(), state.data() + sizeof head, canvas_.ByteSize());
}

}  // namespace imaging
