// The format of a file found by its first bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/base/Error.h"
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
TEST(FileFormatTest, AFileThatCannotBeOpenedSaysTheSystemsReason) {
    const testsupport::TempDir dir;
    const std::filesystem::path png = dir.Path() / "still.png";
    testsupport::WriteFile(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13});
    ASSERT_EQ(imaging::SniffFormat(png), imaging::AnimationFormat::Apng);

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

}  // namespace
