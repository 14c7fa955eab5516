/*
 * Checks that a new bitmap starts out with transparency, that the answer follows its alpha bytes,
 * and that a negative or huge size throws an error whose code tells the two apart.
 */
#include <gtest/gtest.h>

#include <optional>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Error.h"

using imaging::Bitmap;

namespace {

// The code of the error that constructing a bitmap of that size throws.
std::optional<imaging::ErrorCode> SizeError(int width, int height) {
    try {
        Bitmap(width, height);
    } catch (const imaging::ImagingError& e) {
        return e.error().code;
    }
    return std::nullopt;
}

}  // namespace

TEST(BitmapTest, StartsTransparentAndReportsIt) {
    Bitmap b(3, 2);
    EXPECT_EQ(b.ByteSize(), 24u);
    EXPECT_TRUE(b.HasTransparency());
    // Offset 3 is the first pixel's alpha; steps of 4 visit 3, 7, 11 up to 23 of the 24 bytes.
    for (std::size_t i = 3; i < b.ByteSize(); i += 4) b.Data()[i] = 255;
    EXPECT_FALSE(b.HasTransparency());
}

TEST(BitmapTest, RefusesHugeAndNegativeSizesBeforeAllocating) {
    EXPECT_THROW(Bitmap(65535, 65535), imaging::ImagingError);
    EXPECT_THROW(Bitmap(-1, 5), imaging::ImagingError);
    EXPECT_EQ(SizeError(65535, 65535), imaging::ErrorCode::PictureTooLarge);
    EXPECT_EQ(SizeError(-1, 5), imaging::ErrorCode::InvalidPictureSize);
    EXPECT_NO_THROW(Bitmap(0, 0));
}
