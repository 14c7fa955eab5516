// The encoder list: "image/png" and nothing else, matched exactly.
#include <gtest/gtest.h>

#include <string>

#include "imaging/png/EncoderRegistry.h"

namespace {

// Looks up the PNG encoder by MIME type, expecting 0 and its identifier, then expects -1 and a
// null identifier for four other strings.
TEST(EncoderRegistryTest, FindsPngByExactMimeType) {
    imaging::Guid id;
    EXPECT_EQ(imaging::GetEncoderClsid("image/png", id), 0);
    EXPECT_EQ(id, imaging::PngEncoderId);
    EXPECT_FALSE(id.IsNull());
}

class OtherMimeTypeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherMimeTypeTest, IsNotFoundAndClearsTheIdentifier) {
    // Starts non-null, so the null check below shows that the failed lookup cleared it.
    imaging::Guid filled = imaging::PngEncoderId;
    EXPECT_EQ(imaging::GetEncoderClsid(GetParam(), filled), -1);
    EXPECT_TRUE(filled.IsNull());
}

std::string TypeName(const ::testing::TestParamInfo<const char*>& info) {
    // Picked by parameter position, so order and count must match the Values list below; a fifth
    // value would index past the end.
    static const char* const kNames[] = {"UpperCase", "TrailingBlank", "Gif", "Empty"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Types, OtherMimeTypeTest,
                         ::testing::Values("image/PNG", "image/png ", "image/gif", ""), TypeName);

}  // namespace
