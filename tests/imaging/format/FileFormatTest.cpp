// The format of a file found by its first bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imaging/format/FileFormat.h"

namespace {

// Puts two questions to a file's leading bytes: SniffFormat names the format or gives nullopt,
// while CouldBeAnimation says whether a prefix still too short to name can grow into an accepted
// signature.
TEST(FileFormatTest, FormatsAreKnownByTheirFirstBytes) {
    const auto sniff = [](const std::string& s) {
        return imaging::SniffFormat(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(sniff("GIF89a...."), imaging::AnimationFormat::Gif);
    EXPECT_EQ(sniff(std::string("\x89PNG\r\n\x1a\n", 8) + "xx"), imaging::AnimationFormat::Apng);
    // The explicit length of 16 keeps the zero bytes of the size field, which would otherwise end
    // the string after five characters.
    EXPECT_EQ(sniff(std::string("RIFF\x10\0\0\0WEBPVP8X", 16)), imaging::AnimationFormat::WebP);
    EXPECT_EQ(sniff(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), std::nullopt);
    EXPECT_EQ(sniff("BM...."), std::nullopt);
    const auto could = [](const std::string& s) {
        return imaging::CouldBeAnimation(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(could("GIF8"));
    EXPECT_TRUE(could("\x89PN"));
    EXPECT_TRUE(could("RIFFabcdWE"));
    EXPECT_FALSE(could("RIFFabcdWA"));
    EXPECT_FALSE(could("PK\x03\x04"));
}

}  // namespace
