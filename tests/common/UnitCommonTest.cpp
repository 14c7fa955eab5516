// UnitCommon's engine half: the temporary folder.
#include <gtest/gtest.h>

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

TEST(UnitCommonTest, TempDirectoryFallsBackWhenTheSystemNamesNoFolder) {
    TmpdirScope scope("/nonexistent/zintaro/tmp");
    const fs::path dir = common::GetTempDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.native().back(), '/');
    EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
