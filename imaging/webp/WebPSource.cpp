/*
 * Loads a whole WebP file into memory, lists its complete frames with libwebp's demuxer and
 * composes them in order onto one straight RGBA canvas. The constructor builds the frame list and
 * ends in Rewind, so the first ComposeNext draws frame 0. Each step depends on the canvas and on
 * what the step before left in the pending fields. SaveState and RestoreState copy exactly that
 * state, so composing can go on from an earlier point.
 */
#include "imaging/webp/WebPSource.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"

namespace imaging {
namespace {

// A file larger than this is refused before it is read into memory, where
// the demuxer needs it whole.
constexpr std::uintmax_t kMostFileBytes = std::uintmax_t{1} << 31;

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

WebPSource::WebPSource(const std::filesystem::path& path) : path_(path) {
    OpenedForReading opened = OpenForReading(path);
    // Tested before the file handle, so a special file gets its own error whether or not it could
    // be opened.
    if (opened.notRegular) throw ImagingError(Error(ErrorCode::SpecialFile, path));
    if (!opened.file) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(opened.error));
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    if (sizeError) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(sizeError));
    if (size > kMostFileBytes)
        throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::PictureTooLarge)));
    bytes_.resize(static_cast<std::size_t>(size));
    // An empty file skips the read and is refused by the demuxer. A short read with errno at 0, as
    // when the file shrank after it was measured, is reported as EIO.
    if (size > 0 && std::fread(bytes_.data(), 1, bytes_.size(), opened.file.get()) != bytes_.size())
        throw ImagingError(Error(ErrorCode::ReadFailed, path).System(errno != 0 ? errno : EIO));

    // A cut file still gives its whole frames.
    const WebPData data{bytes_.data(), bytes_.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // The demuxer points into bytes_ instead of copying it, so bytes_ must not change or be
    // resized while demux_ lives. Its earlier declaration means it is destroyed after demux_.
    demux_.reset(WebPDemuxPartial(&data, &state));
    if (!demux_ || state == WEBP_DEMUX_PARSE_ERROR || state == WEBP_DEMUX_PARSING_HEADER)
        Damaged(path, "libwebp cannot read it");
    const std::uint32_t w = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t h = WebPDemuxGetI(demux_.get(), WEBP_FF_CANVAS_HEIGHT);
    if (w == 0 || h == 0) Damaged(path, "the canvas is empty");
    // Keeps both casts to int in range; a side of exactly 2^24 still passes.
    if (w > (1u << 24) || h > (1u << 24))
        throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::PictureTooLarge)));
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    background_ = WebPDemuxGetI(demux_.get(), WEBP_FF_BACKGROUND_COLOR);

    WebPIterator iter;
    // libwebp numbers frames from 1; asking for 0 would give the last one.
    if (WebPDemuxGetFrame(demux_.get(), 1, &iter)) {
        do {
            if (!iter.complete) break;
            FrameRecord frame;
            // ComposeNext writes rows straight into the canvas without bounds checks, so it relies
            // on every stored rectangle lying inside.
            if (iter.width <= 0 || iter.height <= 0 || iter.x_offset < 0 || iter.y_offset < 0 ||
                iter.x_offset + iter.width > width_ || iter.y_offset + iter.height > height_) {
                // The iterator has no destructor and Damaged throws, so it is released first.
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
            WebPBitstreamFeatures features;
            // Format 2 is lossless in libwebp. One readable frame of another format, mixed or
            // undefined included, marks the whole file lossy.
            if (WebPGetFeatures(frame.data, frame.size, &features) == VP8_STATUS_OK && features.format != 2)
                lossy_ = true;
            frames_.push_back(frame);
        } while (WebPDemuxNextFrame(&iter));
        WebPDemuxReleaseIterator(&iter);
    }
    if (frames_.empty()) Damaged(path, "it holds no whole frame");
    canvas_ = Bitmap(width_, height_);
    Rewind();
}

WebPSource::~WebPSource() = default;

// Milliseconds as a fraction of a second: 40 becomes 40/1000. A negative duration counts as 0, and
// a frame past the end gives a default FrameDuration.
FrameDuration WebPSource::Duration(std::uint32_t frame) const {
    if (frame >= frames_.size()) return {};
    return {static_cast<std::uint32_t>(std::max(frames_[frame].duration, 0)), 1000};
}

void WebPSource::Rewind() {
    std::memset(canvas_.Data(), 0, canvas_.ByteSize());
    next_ = 0;
    pendingClear_ = false;
    lastWasKey_ = false;
    pendingRect_ = {};
}

// Draws frame next_ and advances. Disposal is put off until the following call, so Canvas() still
// shows a frame that is to be cleared. If decoding throws, next_ and the pending fields are
// unchanged, though the canvas may already be cleared.
void WebPSource::ComposeNext() {
    if (next_ >= frames_.size()) throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(next_));
    const std::size_t stride = canvas_.Stride();
    const FrameRecord& frame = frames_[next_];
    // A key frame is drawn onto a cleared canvas as it is: the first; one that
    // covers the canvas and has no alpha or does not blend; one after a frame
    // cleared that covered the canvas or was itself drawn onto a cleared one.
    // The result is the same as drawing it over what is there, but the
    // blending arithmetic rounds, and viewers draw key frames as they are.
    const auto full = [this](const FrameRect& r) { return r.width == width_ && r.height == height_; };
    // Example for the last case: on a 100 x 100 canvas, frame 0 is 20 x 20 and disposed to the
    // background. Clearing it leaves the canvas empty, so frame 1 is a key frame even if it is
    // small and blends.
    const bool key = next_ == 0 || ((!frame.hasAlpha || !frame.blend) && full(frame.rect)) ||
                     (pendingClear_ && (full(pendingRect_) || lastWasKey_));
    if (key)
        std::memset(canvas_.Data(), 0, canvas_.ByteSize());
    else if (pendingClear_)
        for (int y = 0; y < pendingRect_.height; ++y)
            std::memset(canvas_.Data() + static_cast<std::size_t>(pendingRect_.top + y) * stride +
                            static_cast<std::size_t>(pendingRect_.left) * 4,
                        0, static_cast<std::size_t>(pendingRect_.width) * 4);
    framePixels_.Reshape(frame.rect.width, frame.rect.height);
    // Decoding goes to a separate buffer because blending needs the canvas pixels underneath.
    // libwebp returns null for a bad bitstream and also when the picture does not fit the buffer.
    if (WebPDecodeRGBAInto(frame.data, frame.size, framePixels_.Data(), framePixels_.ByteSize(),
                           static_cast<int>(framePixels_.Stride())) == nullptr)
        Damaged(path_, "frame " + std::to_string(next_ + 1) + " cannot be decoded");
    for (int y = 0; y < frame.rect.height; ++y) {
        std::uint8_t* to =
            canvas_.Data() + static_cast<std::size_t>(frame.rect.top + y) * stride + static_cast<std::size_t>(frame.rect.left) * 4;
        const std::uint8_t* from = framePixels_.Row(y);
        // Replaces the pixels under the rectangle, alpha included, so transparent source pixels
        // also overwrite what was there.
        if (key || !frame.blend) {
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
            // Blending over a cleared pixel could alter it: colour 200 at alpha 100 would come out
            // as 199, and the colour under a fully transparent pixel would be dropped.
            if (rowCleared && canvasX >= pendingRect_.left && canvasX < pendingRect_.left + pendingRect_.width)
                std::memcpy(to + x * 4, from + x * 4, 4);
            else
                BlendPixel(from + x * 4, to + x * 4);
        }
    }
    // Set only now, since the clearing and the row loop above need the values of the frame before.
    pendingClear_ = frame.disposeToBackground;
    lastWasKey_ = key;
    pendingRect_ = frame.rect;
    ++next_;
}

// Layout: six 32-bit words in the machine's byte order (24 bytes), then the canvas. In the second
// word bit 0 is pendingClear_ and bit 1 lastWasKey_, so 3 means both.
void WebPSource::SaveState(std::vector<std::uint8_t>& out) const {
    const std::uint32_t head[6] = {next_,
                                   (pendingClear_ ? 1u : 0u) | (lastWasKey_ ? 2u : 0u),
                                   static_cast<std::uint32_t>(pendingRect_.left),
                                   static_cast<std::uint32_t>(pendingRect_.top),
                                   static_cast<std::uint32_t>(pendingRect_.width),
                                   static_cast<std::uint32_t>(pendingRect_.height)};
    out.resize(sizeof head + canvas_.ByteSize());
    std::memcpy(out.data(), head, sizeof head);
    std::memcpy(out.data() + sizeof head, canvas_.Data(), canvas_.ByteSize());
}

void WebPSource::RestoreState(const std::vector<std::uint8_t>& state) {
    std::uint32_t head[6];
    // Checked before any member changes, so a refused state leaves the source as it was. Only the
    // size is compared: the bytes must come from SaveState on the same animation.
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
