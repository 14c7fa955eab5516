// The frame file: written whole from pieces and read back in order, or
// written and read at offsets, kept open from one frame to the next; written
// over in place, so what an earlier, longer content left must never survive
// past the new end. What it knows of its content ends with a close or a
// failed write, and it counts what it writes and reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "imaging/files/FrameFile.h"
#include "imaging/png/PngCodec.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

using imaging::FrameFile;
using testsupport::TempDir;

namespace {

std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// The bytes cut into pieces of the given sizes, cycling (0: an empty piece).
std::vector<FrameFile::Piece> Cut(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& sizes) {
    std::vector<FrameFile::Piece> pieces;
    std::size_t done = 0;
    for (std::size_t k = 0; done < bytes.size(); ++k) {
        const std::size_t n = std::min(sizes[k % sizes.size()], bytes.size() - done);
        pieces.push_back({bytes.data() + done, n});
        done += n;
    }
    return pieces;
}

// Everything from the current read position to the end, asking for up to
// `least` bytes at a time.
std::vector<std::uint8_t> ReadRest(FrameFile& file, std::size_t least) {
    std::vector<std::uint8_t> out;
    for (;;) {
        std::span<const std::uint8_t> bytes;
        EXPECT_TRUE(file.Next(least, least, bytes)) << std::strerror(errno);
        out.insert(out.end(), bytes.begin(), bytes.end());
        if (bytes.size() < least) return out;
    }
}

std::vector<std::uint8_t> ReadAll(FrameFile& file, std::size_t least = 4096) {
    EXPECT_TRUE(file.BeginRead()) << std::strerror(errno);
    return ReadRest(file, least);
}

// Contents one after another through one file: longer, shorter, empty, and
// past the read buffer (a quarter megabyte), in pieces of many sizes (more pieces
// than one system call takes). Each is then the whole file, for the file
// itself and for anyone reading it by name.
TEST(FrameFileTest, EachContentReplacesTheWholeFile) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    struct Step {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Step> steps = {
        {1000, {1000}},
        {10, {3, 0, 7}},
        {5000, {1}},  // 5,000 pieces
        {0, {1}},
        {3 * 1024 * 1024 + 17, {65536, 5, 1 << 20}},
        {64, {64}},
        {70000, {70000}},
    };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        const std::vector<std::uint8_t> content = Noise(steps[k].size, static_cast<unsigned>(k));
        const std::vector<FrameFile::Piece> pieces = Cut(content, steps[k].pieces);
        ASSERT_TRUE(file.Replace(pieces)) << std::strerror(errno);
        EXPECT_TRUE(testsupport::ReadFile(file.Path()) == content);
        EXPECT_TRUE(ReadAll(file) == content);
        EXPECT_TRUE(ReadAll(file, FrameFile::kMostContiguous) == content);
    }
}

// Next gives at least what is asked (contiguous) until the end, at most the
// most, and nothing after the end.
TEST(FrameFileTest, NextGivesWhatIsAskedUntilTheEnd) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    const std::vector<std::uint8_t> content = Noise(2 * 1024 * 1024 + 333, 9);
    ASSERT_TRUE(file.Replace(content.data(), content.size()));
    ASSERT_TRUE(file.BeginRead());
    std::size_t at = 0;
    std::mt19937 rng(3);
    while (at < content.size()) {
        const std::size_t least = 1 + rng() % FrameFile::kMostContiguous;
        const std::size_t most = least + rng() % 100000;
        std::span<const std::uint8_t> bytes;
        ASSERT_TRUE(file.Next(least, most, bytes));
        const std::size_t left = content.size() - at;
        ASSERT_GE(bytes.size(), std::min(least, left)) << "at " << at;
        ASSERT_LE(bytes.size(), most);
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at)))
            << "at " << at;
        at += bytes.size();
    }
    std::span<const std::uint8_t> after;
    ASSERT_TRUE(file.Next(1, 10, after));
    EXPECT_TRUE(after.empty());
}

// Back to the start gives the file again from its first byte, after a read
// that stayed in the buffer and after one that went past it.
TEST(FrameFileTest, BackToStartGivesTheFileFromItsFirstByte) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    for (const std::size_t size : {std::size_t{300}, std::size_t{3 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> content = Noise(size, static_cast<unsigned>(size));
        ASSERT_TRUE(file.Replace(content.data(), content.size()));
        ASSERT_TRUE(file.BeginRead());
        std::span<const std::uint8_t> bytes;
        for (std::size_t read = 0; read < size * 2 / 3; read += bytes.size()) {
            ASSERT_TRUE(file.Next(100, 100, bytes));
            ASSERT_EQ(bytes.size(), 100u);
        }
        ASSERT_TRUE(file.BackToStart());
        EXPECT_TRUE(ReadRest(file, 1000) == content);
    }
}

// The open file is kept: what is done to its name meanwhile is not seen until
// it is closed; then the file of that name is used.
TEST(FrameFileTest, StaysWithItsFileUntilClosed) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    const std::vector<std::uint8_t> mine = Noise(500, 1);
    const std::vector<std::uint8_t> theirs = Noise(200, 2);
    ASSERT_TRUE(file.Replace(mine.data(), mine.size()));
    std::filesystem::remove(file.Path());
    testsupport::WriteFile(file.Path(), theirs);
    EXPECT_TRUE(ReadAll(file) == mine);
    file.Close();
    EXPECT_TRUE(ReadAll(file) == theirs);
}

// Texts one after another: what an earlier, longer content left never
// survives past the new end.
TEST(FrameFileTest, RewriteEndsWhereTheNewContentEnds) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    // Shorter, empty, longer, the same length (nothing to cut, every byte
    // replaced), shorter again.
    for (const std::string text : {"a much longer first picture", "short", "", "longer again, after an empty one",
                                   "LONGER AGAIN, AFTER AN EMPTY ONE", "short once more"}) {
        ASSERT_TRUE(file.Replace(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        const std::vector<std::uint8_t> bytes = testsupport::ReadFile(file.Path());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    }
}

// A small picture saved over the file of a big one reads back as itself,
// with nothing of the big one's bytes after its end.
TEST(FrameFileTest, PictureSavedOverALargerOneReadsBackAsItself) {
    TempDir dir;
    const std::filesystem::path path = dir / "frame.png";
    const imaging::Bitmap big = testsupport::Picture(
        64, 48, [](int x, int y) { return testsupport::DistinctOpaque(static_cast<unsigned>(x * 48 + y)); });
    const imaging::Bitmap small = testsupport::Picture(3, 2, [](int x, int) { return x ? 0xff0000ffu : 0u; });
    imaging::WritePng(path, big);
    const auto bigSize = std::filesystem::file_size(path);
    imaging::WritePng(path, small);
    EXPECT_LT(std::filesystem::file_size(path), bigSize);
    EXPECT_TRUE(testsupport::SamePicture(imaging::ReadPng(path), small));
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.end() - 8, bytes.end() - 4), "IEND") << "the file ends with its own IEND chunk";
}

// Writes at offsets go over the content there (in pieces, past the end the
// file grows), reads at offsets give what is there, up to the end; each
// byte is counted once.
TEST(FrameFileTest, WritesAndReadsAtOffsets) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    std::vector<std::uint8_t> content = Noise(100000, 11);
    ASSERT_TRUE(file.Replace(content.data(), content.size()));
    EXPECT_EQ(file.BytesWritten(), content.size());
    struct Write {
        std::uint64_t offset;
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Write> writes = {{0, 10, {10}},          {99990, 30, {7, 0, 23}}, {5000, 3000, {1}},
                                       {120000, 5, {5}},        {50000, 70000, {65536, 4464}}};
    std::uint64_t written = file.BytesWritten();
    for (std::size_t k = 0; k < writes.size(); ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        const Write& w = writes[k];
        const std::vector<std::uint8_t> bytes = Noise(w.size, static_cast<unsigned>(100 + k));
        ASSERT_TRUE(file.WriteAt(w.offset, Cut(bytes, w.pieces))) << std::strerror(errno);
        written += w.size;
        EXPECT_EQ(file.BytesWritten(), written);
        // A write past the end leaves zeros in the gap.
        if (content.size() < w.offset + w.size) content.resize(w.offset + w.size, 0);
        std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(w.offset));
        EXPECT_TRUE(testsupport::ReadFile(file.Path()) == content);
    }
    EXPECT_TRUE(ReadAll(file) == content);

    const std::uint64_t readBefore = file.BytesRead();
    for (const auto& [offset, size] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, 1}, {77, 5000}, {content.size() - 3, 3}, {content.size() - 3, 10}, {content.size() + 5, 4}}) {
        SCOPED_TRACE(offset);
        std::vector<std::uint8_t> out(size, 0xEE);
        std::size_t got = 99;
        ASSERT_TRUE(file.ReadAt(offset, out.data(), size, got)) << std::strerror(errno);
        const std::size_t there = offset < content.size() ? std::min<std::size_t>(size, content.size() - offset) : 0;
        ASSERT_EQ(got, there);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got),
                               content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, content.size()))));
    }
    EXPECT_EQ(file.BytesRead() - readBefore, 1u + 5000 + 3 + 3 + 0);
}

// A write at an offset leaves the content before and after it; the read
// buffer does not give what was there before.
TEST(FrameFileTest, ReadingInOrderSeesAWriteAtAnOffset) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    std::vector<std::uint8_t> content = Noise(3000, 12);
    ASSERT_TRUE(file.Replace(content.data(), content.size()));
    ASSERT_TRUE(file.BeginRead());
    std::span<const std::uint8_t> bytes;
    ASSERT_TRUE(file.Next(100, 100, bytes));
    const std::vector<std::uint8_t> patch = Noise(50, 13);
    const FrameFile::Piece piece{patch.data(), patch.size()};
    ASSERT_TRUE(file.WriteAt(1000, std::span<const FrameFile::Piece>(&piece, 1)));
    std::copy(patch.begin(), patch.end(), content.begin() + 1000);
    EXPECT_TRUE(ReadAll(file) == content);
}

// What the object knows of its content holds until it is closed, replaced
// whole, or a write fails; reads and writes at offsets keep it.
TEST(FrameFileTest, GenerationChangesWhenWhatIsKnownOfTheContentEnds) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    FrameFile other(dir / "other.png");
    EXPECT_NE(file.Identity(), other.Identity());
    const std::vector<std::uint8_t> content = Noise(500, 14);
    const FrameFile::Piece piece{content.data(), 10};
    std::uint64_t generation = file.Generation();
    const auto changed = [&] {
        const bool result = file.Generation() != generation;
        generation = file.Generation();
        return result;
    };
    ASSERT_TRUE(file.Replace(content.data(), content.size()));
    EXPECT_TRUE(changed()) << "replaced whole";
    ASSERT_TRUE(file.WriteAt(20, std::span<const FrameFile::Piece>(&piece, 1)));
    std::uint8_t out[10];
    std::size_t got = 0;
    ASSERT_TRUE(file.ReadAt(0, out, sizeof out, got));
    EXPECT_TRUE(ReadAll(file) != content);
    EXPECT_FALSE(changed()) << "written and read at offsets";
    file.Close();
    EXPECT_TRUE(changed()) << "closed";
    // A folder where the file was: the next write cannot open it.
    std::filesystem::remove(file.Path());
    std::filesystem::create_directory(file.Path());
    EXPECT_FALSE(file.WriteAt(0, std::span<const FrameFile::Piece>(&piece, 1)));
    EXPECT_TRUE(changed()) << "a failed write";
    FrameFile full("/dev/full");
    const std::uint64_t fullGeneration = full.Generation();
    EXPECT_FALSE(full.WriteAt(0, std::span<const FrameFile::Piece>(&piece, 1)));
    EXPECT_NE(full.Generation(), fullGeneration) << "a write the disk refused";
}

TEST(FrameFileTest, WritingReportsAFolderItCannotOpen) {
    TempDir dir;
    FrameFile file(dir.Path());
    const std::uint8_t byte = 1;
    EXPECT_FALSE(file.Replace(&byte, 1));
    EXPECT_EQ(errno, EISDIR);
}

TEST(FrameFileTest, ReadingAMissingFileFailsAndMakesNone) {
    TempDir dir;
    FrameFile file(dir / "absent.png");
    errno = 0;
    EXPECT_FALSE(file.BeginRead());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(file.Path()));
}

// Made owner-only; a link at its name is never followed.
TEST(FrameFileTest, IsPrivateAndNeverWrittenThroughALink) {
    TempDir dir;
    FrameFile file(dir / "frame.png");
    const std::uint8_t byte = 7;
    ASSERT_TRUE(file.Replace(&byte, 1));
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(file.Path()).permissions() & perms::all, perms::owner_read | perms::owner_write);

    testsupport::WriteFile(dir / "victim", {'m', 'i', 'n', 'e'});
    std::filesystem::create_symlink(dir / "victim", dir / "link.png");
    FrameFile linked(dir / "link.png");
    EXPECT_FALSE(linked.Replace(&byte, 1));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(testsupport::ReadFile(dir / "victim"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST(FrameFileTest, AFullDiskFailsTheWriteWithItsReason) {
    FrameFile file("/dev/full");
    const std::vector<std::uint8_t> content = Noise(100, 4);
    errno = 0;
    EXPECT_FALSE(file.Replace(content.data(), content.size()));
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
