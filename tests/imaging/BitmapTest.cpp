/*
 * Checks a bitmap's initial state and size limits, and the encoder lookup by MIME type.
 */
#include <gtest/gtest.h>

#include "imaging/Bitmap.h"
#include "imaging/EncoderRegistry.h"
#include "imaging/Error.h"

using imaging::Bitmap;

TEST(BitmapTest, StartsTransparentAndReportsIt) {
    Bitmap b(3, 2);
    EXPECT_EQ(b.ByteSize(), 24u);
    EXPECT_TRUE(b.HasTransparency());
    // Starts at 3 to touch only the alpha bytes.
    for (std::size_t i = 3; i < b.ByteSize(); i += 4) b.Data()[i] = 255;
    EXPECT_FALSE(b.HasTransparency());
}

TEST(BitmapTest, RefusesHugeAndNegativeSizesBeforeAllocating) {
    // Would need 65535 * 65535 * 4 bytes, about 17 GB.
    EXPECT_THROW(Bitmap(65535, 65535), imaging::ImagingError);
    EXPECT_THROW(Bitmap(-1, 5), imaging::ImagingError);
    EXPECT_NO_THROW(Bitmap(0, 0));
}

TEST(EncoderRegistryTest, FindsPngByExactMimeType) {
    imaging::Guid id;
    EXPECT_EQ(imaging::GetEncoderClsid("image/png", id), 0);
    EXPECT_EQ(id, imaging::PngEncoderId);
    EXPECT_FALSE(id.IsNull());

    for (const char* other : {"image/PNG", "image/png ", "image/gif", ""}) {
        // Starts out filled, so a null id afterwards proves that the failed lookup cleared it.
        imaging::Guid filled = imaging::PngEncoderId;
        EXPECT_EQ(imaging::GetEncoderClsid(other, filled), -1) << other;
        EXPECT_TRUE(filled.IsNull()) << other;
    }
}
