// The format of a file found by its first bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/anim/FrameColours.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/Error.h"
#include "imaging/files/StdioFile.h"
#include "imaging/format/FileFormat.h"
#include "support/TestSupport.h"

namespace {

TEST(FileFormatTest, FormatsAreKnownByTheirFirstBytes) {
    const auto sniff = [](const std::string& s) {
        return imaging::SniffFormat(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(sniff("GIF89a...."), imaging::AnimationFormat::Gif);
    EXPECT_EQ(sniff(std::string("\x89PNG\r\n\x1a\n", 8) + "xx"), imaging::AnimationFormat::Apng);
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

#ifndef _WIN32
// POSIX only: descriptor limits and named pipes.
// Every descriptor the process may have is taken while it lives, as by a
// program that opened too many files.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
        lowered_ = true;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorsUsedUp() {
        for (const int fd : held_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool Full() const { return full_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> held_;
};

// A file that cannot be opened now says why, in the system's words; it is
// never taken for content of no format (which the GIF road calls "not a GIF file").
TEST(FileFormatTest, ANamesExtensionStandsForItsFormatInAnyCase) {
    using imaging::AnimationFormat;
    const struct {
        const char* name;
        std::optional<AnimationFormat> format;
    } cases[] = {
        {"a.gif", AnimationFormat::Gif},     {"b.GIF", AnimationFormat::Gif},
        {"c.png", AnimationFormat::Apng},    {"d.APng", AnimationFormat::Apng},
        {"e.webp", AnimationFormat::WebP},   {"dir.gif/f.WebP", AnimationFormat::WebP},
        {"g.jpg", std::nullopt},             {"gif", std::nullopt},
        {".gif", std::nullopt},              {"h.gif.txt", std::nullopt},
        {"i.gi", std::nullopt},              {"j", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(imaging::FormatNamedBy(c.name), c.format) << c.name;
}

TEST(FileFormatTest, AFileThatCannotBeOpenedSaysTheSystemsReason) {
    const testsupport::TempDir dir;
    const std::filesystem::path png = dir.Path() / "still.png";
    testsupport::WriteFile(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13});
    ASSERT_EQ(imaging::SniffFormat(png), imaging::AnimationFormat::Apng);

#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks of memory open a pipe, which fails with no
    // descriptor left, and then take every virtual call for a bad one.
    GTEST_SKIP() << "no descriptor can be used up under the sanitizers";
#endif
    imaging::Error failure;
    {
        const DescriptorsUsedUp used;
        ASSERT_TRUE(used.Full()) << "descriptors could not be used up";
        try {
            imaging::SniffFormat(png);
            ADD_FAILURE() << "the sniff of a file it could not open gave an answer";
        } catch (const imaging::ImagingError& e) {
            failure = e.error();
        }
    }
    EXPECT_EQ(failure.code, imaging::ErrorCode::CannotOpen);
    EXPECT_EQ(failure.system, std::error_code(EMFILE, std::generic_category()));
    EXPECT_EQ(imaging::Describe(failure), "cannot open: Too many open files");
    // What has no format, or is no regular file, is still the reader's to word.
    ASSERT_EQ(::mkfifo((dir.Path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(imaging::SniffFormat(dir.Path() / "pipe"), std::nullopt);
    testsupport::WriteFile(dir.Path() / "empty", {});
    EXPECT_EQ(imaging::SniffFormat(dir.Path() / "empty"), std::nullopt);
}
#endif

// A source cut short by another program while it is reversed says that it
// changed, not the system's "Input/output error" of a read that failed.
TEST(FileFormatTest, SourceCutShortWhileItIsReadSaysItChanged) {
    const testsupport::TempDir dir;
    const std::filesystem::path path = dir.Path() / "clip.png";
    constexpr int kFrames = 4;
    {
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        ASSERT_TRUE(file);
        std::vector<imaging::Bitmap> pictures;
        imaging::FrameColourSurvey survey;
        for (int i = 0; i < kFrames; ++i) {
            // Noise, so each frame's data is far more than stdio buffers.
            imaging::Bitmap picture(64, 64);
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(i);
            for (std::size_t p = 0; p < picture.ByteSize(); ++p) {
                seed = seed * 1103515245u + 12345u;
                picture.Data()[p] = static_cast<std::uint8_t>(seed >> 24);
            }
            survey.Add(picture);
            pictures.push_back(picture);
        }
        imaging::ApngWriter writer(file.get(), path, 64, 64, kFrames, survey.Result());
        for (const imaging::Bitmap& picture : pictures) writer.Add(picture, {1, 10});
        writer.Finish();
        ASSERT_TRUE(imaging::CloseFile(file));
    }
    const std::unique_ptr<imaging::AnimationSource> source =
        imaging::OpenAnimation(path, imaging::AnimationFormat::Apng);
    ASSERT_EQ(source->FrameCount(), static_cast<std::uint32_t>(kFrames));
    source->ComposeNext();

    std::filesystem::resize_file(path, 100);

    imaging::Error failure;
    try {
        for (int i = 1; i < kFrames; ++i) source->ComposeNext();
        ADD_FAILURE() << "every frame of a file cut to 100 bytes was composed";
    } catch (const imaging::ImagingError& e) {
        failure = e.error();
    }
    EXPECT_EQ(failure.code, imaging::ErrorCode::SourceChanged) << imaging::Describe(failure);
    EXPECT_EQ(imaging::Describe(failure), "the file changed while it was being read");
}

}  // namespace
