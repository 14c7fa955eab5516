/*
 * Feeds full-canvas RGBA frames to libwebp's animation encoder and writes the assembled container
 * to a file the caller opened and still has to close. Add passes each picture with its start time,
 * the sum of the durations before it. Nothing is written until Finish, which is called after the
 * last Add.
 */
#include "imaging/webp/WebPWriter.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <limits>

#include "imaging/base/Error.h"

namespace imaging {
namespace {

[[noreturn]] void Refused(const char* what) {
    throw ImagingError(Error(ErrorCode::WebPRefused).Detail(what));
}

}  // namespace

WebPWriter::WebPWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t background,
                       const AnimationWriteSettings& settings)
    : file_(file), name_(std::move(name)), width_(width), height_(height), quality_(settings.quality) {
    // The container can describe larger canvases than libwebp encodes.
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        Refused("the canvas is larger than the 16383 x 16383 pixels WebP can encode");
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) Refused("libwebp's version does not match");
    options.anim_params.loop_count = 0;  // forever
    options.anim_params.bgcolor = background;
    // Lossless frames only, unless lossy was asked for.
    options.allow_mixed = 0;
    encoder_ = WebPAnimEncoderNew(width, height, &options);
    if (encoder_ == nullptr) Refused("cannot start the encoder");
}

WebPWriter::~WebPWriter() {
    if (encoder_ != nullptr) WebPAnimEncoderDelete(encoder_);
}

void WebPWriter::Add(const Bitmap& frame, FrameDuration duration) {
    if (frame.Width() != width_ || frame.Height() != height_)
        throw ImagingError(Error(ErrorCode::FrameSizeMismatch).Values(width_, height_, frame.Width(), frame.Height()));
    WebPConfig config;
    if (!WebPConfigInit(&config)) Refused("libwebp's version does not match");
    if (quality_) {
        config.lossless = 0;
        config.quality = static_cast<float>(*quality_);
    } else {
        config.lossless = 1;
        // The colours under fully transparent pixels are kept as they are.
        config.exact = 1;
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) Refused("libwebp's version does not match");
    // Set before the import, so the pixels are kept as ARGB; otherwise they would be converted to
    // YUV, which loses colour even in lossless mode.
    picture.use_argb = 1;
    picture.width = width_;
    picture.height = height_;
    // Frees the picture on every way out, including the throws below.
    struct Free {
        WebPPicture& p;
        ~Free() { WebPPictureFree(&p); }
    } release{picture};
    if (!WebPPictureImportRGBA(&picture, frame.Data(), static_cast<int>(frame.Stride()))) Refused("out of memory");
    // The encoder takes timestamps as int milliseconds, so the sum is kept in 64 bits and checked
    // before the cast.
    if (timestamp_ > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) Refused("the animation is too long");
    if (!WebPAnimEncoderAdd(encoder_, &picture, static_cast<int>(timestamp_), &config))
        Refused(WebPAnimEncoderGetError(encoder_));
    // Rounds to the nearest millisecond: 1/30 s gives (1000 + 15) / 30 = 33. With a zero
    // denominator the numerator is taken as milliseconds.
    const std::uint64_t ms =
        duration.denominator == 0 ? duration.numerator
                                  : (std::uint64_t{duration.numerator} * 1000 + duration.denominator / 2) / duration.denominator;
    timestamp_ += ms;
}

void WebPWriter::Finish() {
    if (timestamp_ > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) Refused("the animation is too long");
    // The last frame's end, so its duration is kept.
    if (!WebPAnimEncoderAdd(encoder_, nullptr, static_cast<int>(timestamp_), nullptr))
        Refused(WebPAnimEncoderGetError(encoder_));
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder_, &data)) Refused(WebPAnimEncoderGetError(encoder_));
    struct Clear {
        WebPData& d;
        ~Clear() { WebPDataClear(&d); }
    } release{data};
    if (std::fwrite(data.bytes, 1, data.size, file_) != data.size)
        throw ImagingError(Error(ErrorCode::WriteFailed, name_).System(errno));
    // Reached only after a full write, so EncodedBytes() stays 0 until then.
    written_ = data.size;
}

}  // namespace imaging
