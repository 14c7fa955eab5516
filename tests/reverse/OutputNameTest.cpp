// ReverseGIF and the output's name: any name the output folder takes works,
// whatever its length, written without a name or under a short hidden one;
// a name the folder cannot take fails at once with a clear reason.
#include <gtest/gtest.h>

#include <string>

#include "EngineFixture.h"
#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// A source name of the given length in bytes, mostly of three-byte letters,
// the way a long Chinese or Japanese title is.
std::string NameOfBytes(std::size_t bytes) {
    std::string name;
    while (name.size() + 3 + 4 <= bytes) name += "\xE6\x97\xA5";  // 日
    while (name.size() + 4 < bytes) name += 'a';
    return name + ".gif";
}

class OutputNameTest : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    OutputNameTest() : old_(imaging::AllowUnnamedFiles(GetParam())) {}
    ~OutputNameTest() override { imaging::AllowUnnamedFiles(old_); }

    std::size_t Longest() const { return imaging::MaxNameLength(Files()); }

private:
    bool old_;
};

TEST_P(OutputNameTest, LongestNameTheFolderTakes) {
    const std::string name = NameOfBytes(Longest() - std::string("Reverse-").size());
    const fs::path source = Write(name, NumberedGif(3));
    const std::string outputName = "Reverse-" + name;
    ASSERT_EQ(outputName.size(), Longest());

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    ASSERT_TRUE(result.Written()) << result.Reason();
    EXPECT_TRUE(
        IsReversalOf(source, Files() / fs::path(std::u8string(outputName.begin(), outputName.end()))));
    EXPECT_EQ(Leftovers(Files(), {name, outputName}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_P(OutputNameTest, NameOneByteTooLongFailsBeforeAnyFrame) {
    // The source's own name is legal; only "Reverse-" makes it too long.
    const std::string name = NameOfBytes(Longest() - std::string("Reverse-").size() + 1);
    ASSERT_LE(name.size(), Longest());
    const fs::path source = Write(name, NumberedGif(3));

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->code, imaging::ErrorCode::OutputNameTooLong) << result.Reason();
    EXPECT_EQ(host.frameCounts, (std::vector<FrameCount>{FrameCount{0, 3}}));
    EXPECT_EQ(Leftovers(Files(), {name}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputNameTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "HiddenName"; });

// zintaro-cli writes the result of standard input into a private folder,
// which a later run removes only when every name in it is one the program
// gives: the reversal's name for the spooled input must be such a name, and
// names that merely look alike must not.
TEST(OutputNameRuleTest, ResultsOfTheSpooledInputAreOwnFilesOfAPrivateFolder) {
    using imaging::PrivateNames;
    for (const reverse::FrameOrder order : {reverse::FrameOrder::Reversed, reverse::FrameOrder::Boomerang}) {
        for (const std::string& spooled : {std::string(PrivateNames::kStandardInput), std::string("63")}) {
            const std::string name = reverse::OutputFileName(spooled, order).string();
            EXPECT_TRUE(PrivateNames::IsOwnFile(name)) << name;
        }
    }
    for (const char* name : {"Reverse-notes.gif", "-standard-input.gif", "Re verse-standard-input.gif",
                             "Reverse-6x3", "Reverse-", "standard-input.gif.part", "../Reverse-63"})
        EXPECT_FALSE(PrivateNames::IsOwnFile(name)) << name;
}

}  // namespace
}  // namespace enginetest
