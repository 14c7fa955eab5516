// UnitCommon's engine half: the temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/UnitCommon.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test and puts the old value back.
class TmpdirScope {
public:
    explicit TmpdirScope(const std::string& value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirScope() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(UnitCommonTest, TempDirectoryIsTheSystemsWithATrailingSeparator) {
    testsupport::TempDir folder;
    TmpdirScope scope(folder.Path().string());
    EXPECT_EQ(common::GetTempDirectory().string(), folder.Path().string() + "/");
}

TEST(UnitCommonTest, TempDirectoryKeepsASingleTrailingSeparator) {
    testsupport::TempDir folder;
    TmpdirScope scope(folder.Path().string() + "/");
    EXPECT_EQ(common::GetTempDirectory().string(), folder.Path().string() + "/");
}

// Only TMPDIR names the folder; when it is unset, empty or unusable the
// system's /tmp is taken. An unusable one is said once on standard error, so a
// user who set it learns why their folder is not used.
struct FallbackCase {
    const char* name;
    std::optional<std::string> tmpdir;  // nullopt: unset
    bool warns;
};

class TempDirectoryFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(TempDirectoryFallbackTest, FallsBackToTmp) {
    const FallbackCase& c = GetParam();
    testsupport::TempDir other;
    TmpdirScope scope("");
    if (c.tmpdir)
        ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Other programs' variables name no folder of ours.
    ::setenv("TMP", other.Path().c_str(), 1);
    ::setenv("TEMP", other.Path().c_str(), 1);
    const std::string expectedWarning =
        c.warns ? "^[^\n]+: warning: TMPDIR is not a usable folder \\([^)]+\\); using /tmp\n$" : "^$";
    // In a child process of its own: the warning comes once per process.
    EXPECT_EXIT(
        {
            const bool both = common::GetTempDirectory() == "/tmp/" && common::GetTempDirectory() == "/tmp/";
            std::fflush(stderr);
            std::_Exit(both ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), expectedWarning);
    ::unsetenv("TMP");
    ::unsetenv("TEMP");
}

INSTANTIATE_TEST_SUITE_P(
    UnitCommonTest, TempDirectoryFallbackTest,
    ::testing::Values(FallbackCase{"Unset", std::nullopt, false}, FallbackCase{"Empty", "", false},
                      FallbackCase{"Missing", "/nonexistent/zintaro/tmp", true},
                      FallbackCase{"AFile", "/etc/passwd", true},
                      FallbackCase{"UnderAFile", "/etc/passwd/tmp", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
