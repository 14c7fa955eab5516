// Files written over in place: the frame file is rewritten for every frame
// without being cut to nothing first, so what an earlier, longer write left
// must never survive past the new end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/PngCodec.h"
#include "imaging/StdioFile.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

void Rewrite(const fs::path& path, const std::string& text) {
    imaging::FilePtr file = imaging::OpenFileForRewrite(path);
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
    ASSERT_TRUE(imaging::CloseRewrittenFile(file));
}

std::string Contents(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(StdioFileTest, RewriteEndsWhereTheNewContentEnds) {
    testsupport::TempDir folder;
    const fs::path path = folder / "frame.png";
    // Shorter, empty, longer, the same length (nothing to cut, every byte
    // replaced), shorter again.
    for (const char* text : {"a much longer first picture", "short", "", "longer again, after an empty one",
                             "LONGER AGAIN, AFTER AN EMPTY ONE", "short once more"}) {
        Rewrite(path, text);
        EXPECT_EQ(Contents(path), text);
    }
}

#ifndef _WIN32
TEST(StdioFileTest, RewrittenFileIsMadeForItsOwnerOnly) {
    testsupport::TempDir folder;
    const fs::path path = folder / "frame.png";
    Rewrite(path, "x");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StdioFileTest, RewriteReportsAFolderItCannotOpen) {
    testsupport::TempDir folder;
    EXPECT_FALSE(imaging::OpenFileForRewrite(folder.Path()));
    EXPECT_EQ(errno, EISDIR);
}
#endif

// A small picture saved over the file of a big one reads back as itself,
// with nothing of the big one's bytes after its end.
TEST(StdioFileTest, PictureSavedOverALargerOneReadsBackAsItself) {
    testsupport::TempDir folder;
    const fs::path path = folder / "frame.png";
    const imaging::Bitmap big = testsupport::Picture(
        64, 48, [](int x, int y) { return testsupport::DistinctOpaque(static_cast<unsigned>(x * 48 + y)); });
    const imaging::Bitmap small = testsupport::Picture(3, 2, [](int x, int) { return x ? 0xff0000ffu : 0u; });
    imaging::WritePng(path, big);
    const auto bigSize = fs::file_size(path);
    imaging::WritePng(path, small);
    EXPECT_LT(fs::file_size(path), bigSize);
    EXPECT_TRUE(testsupport::SamePicture(imaging::ReadPng(path), small));
    const std::string bytes = Contents(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND") << "the file ends with its own IEND chunk";
}

}  // namespace
