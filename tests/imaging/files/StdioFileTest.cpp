// Reads of bytes a reader measured before: a file that became shorter says
// so, apart from a read the system refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "imaging/files/StdioFile.h"
#include "support/TestSupport.h"

namespace {

using imaging::ReadEnd;

TEST(StdioFileTest, ReadWholeTellsAShortFileFromAFailedRead) {
    const testsupport::TempDir dir;
    const std::filesystem::path path = dir.Path() / "ten";
    testsupport::WriteFile(path, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<std::uint8_t> into(16, 0xEE);

    imaging::FilePtr file = imaging::OpenFile(path, "rb");
    ASSERT_TRUE(file);
    EXPECT_EQ(imaging::ReadWhole(file.get(), into.data(), 0), ReadEnd::Whole);
    EXPECT_EQ(imaging::ReadWhole(file.get(), into.data(), 6), ReadEnd::Whole);
    EXPECT_EQ(into[5], 5);
    // Four bytes are left: a read of more finds the end.
    EXPECT_EQ(imaging::ReadWhole(file.get(), into.data(), 5), ReadEnd::Short);

    // Cut by another program after it was measured.
    ASSERT_TRUE(imaging::SeekFile(file.get(), 0));
    std::filesystem::resize_file(path, 3);
    EXPECT_EQ(imaging::ReadWhole(file.get(), into.data(), 10), ReadEnd::Short);

    // A file open for writing only cannot be read: the system's reason.
    imaging::FilePtr writeOnly = imaging::OpenFile(dir.Path() / "out", "wb");
    ASSERT_TRUE(writeOnly);
    EXPECT_EQ(imaging::ReadWhole(writeOnly.get(), into.data(), 4), ReadEnd::Failed);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
