#include "imaging/base/Bitmap.h"

#include "imaging/base/Error.h"

namespace imaging {

namespace {
// A canvas larger than this is refused before anything is allocated.
constexpr std::size_t kMaxBitmapBytes = std::size_t{256} << 20;

// The bytes of a bitmap of width x height; throws when there cannot be one.
std::size_t BitmapBytes(int width, int height) {
    if (width < 0 || height < 0) throw ImagingError(Error(ErrorCode::InvalidPictureSize));
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (w != 0 && h > kMaxBitmapBytes / 4 / w) throw ImagingError(Error(ErrorCode::PictureTooLarge));
    return w * h * 4;
}

}  // namespace

Bitmap::Bitmap(int width, int height) {
    pixels_.assign(BitmapBytes(width, height), 0);
    width_ = width;
    height_ = height;
}

void Bitmap::Reshape(int width, int height) {
    pixels_.resize(BitmapBytes(width, height));
    width_ = width;
    height_ = height;
}

bool Bitmap::HasTransparency() const {
    for (std::size_t i = 3; i < pixels_.size(); i += 4)
        if (pixels_[i] == 0) return true;
    return false;
}

}  // namespace imaging
