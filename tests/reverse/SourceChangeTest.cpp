// ReverseGIF on a source that changes while it is reversed (after indexing,
// during the walk): a clear failure with nothing written, or a correct
// reversal of the file as indexed; never a mixture of two versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "imaging/base/Error.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;


// 20 frames of noise, more than the decoder's read buffer holds, so the
// walk reads frames from the file again.
std::vector<std::uint8_t> NoiseGif(std::uint32_t seed) {
    testsupport::GifRecipe gifRecipe = NumberedGif(20, 160, 120);
    for (auto& frame : gifRecipe.frames)
        for (auto& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
    return testsupport::BuildGif(gifRecipe);
}

enum class When {
    FirstPass,  // while the frames are composed for the first time, right after indexing
    Walk,       // once the walk is under way and the last frame is in hand
};

void Truncate(const fs::path& source) { fs::resize_file(source, 13); }

// Another program saving over the file without truncating it first.
void Overwrite(const fs::path& source) {
    const std::vector<std::uint8_t> other = NoiseGif(2);
    std::FILE* file = std::fopen(source.string().c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(other.data(), 1, other.size(), file), other.size());
    std::fclose(file);
}

struct ChangeCase {
    const char* name;
    When when;
    void (*change)(const fs::path& source);
    enum { Fails, Reverses, Either } outcome;  // Reverses: the file as indexed
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SourceChangeTest : public EngineTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SourceChangeTest, FailsClearlyOrReversesTheIndexedFile) {
    const ChangeCase& c = GetParam();
    const std::vector<std::uint8_t> original = NoiseGif(1);
    ASSERT_GT(original.size(), std::size_t{512} << 10);
    const fs::path source = Files() / "growing.gif";
    WriteFile(source, original);
    WriteFile(Files() / "as-indexed.gif", original);
    const fs::path output = Files() / "Reverse-growing.gif";
    WriteFile(output, kEarlierOutput);
    bool changed = false;
    const auto change = [&] {
        if (!changed) c.change(source);
        changed = true;
    };
    if (c.when == When::FirstPass)
        host.WhenFrame(0, change);
    else
        engine.SetFrameFileHooks({[&](const fs::path&) { change(); }, {}, {}});

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    ASSERT_TRUE(changed);
    // Frames the decoder still holds from before the change are the file as
    // indexed, so a change late in the walk may go unseen: either outcome is right then.
    if (c.outcome == ChangeCase::Fails || (c.outcome == ChangeCase::Either && !result)) {
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->code, imaging::ErrorCode::SourceChanged) << result.Reason();
        EXPECT_EQ(ReadFile(output), kEarlierOutput);
    } else {
        ASSERT_TRUE(result.Written()) << result.Reason();
        EXPECT_TRUE(IsReversalOf(Files() / "as-indexed.gif", output));
    }
    EXPECT_EQ(Leftovers(Files(), {"growing.gif", "as-indexed.gif", "Reverse-growing.gif"}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SourceChangeTest,
    ::testing::Values(ChangeCase{"TruncatedToTheHeader", When::FirstPass, Truncate, ChangeCase::Fails},
                      ChangeCase{"OverwrittenInPlace", When::FirstPass, Overwrite, ChangeCase::Fails},
                      ChangeCase{"TruncatedDuringTheWalk", When::Walk, Truncate, ChangeCase::Either},
                      ChangeCase{"OverwrittenDuringTheWalk", When::Walk, Overwrite, ChangeCase::Either},
                      ChangeCase{"RewrittenWithTheSameBytes", When::FirstPass,
                                 [](const fs::path& p) { WriteFile(p, NoiseGif(1)); }, ChangeCase::Reverses},
                      // The open file is the one indexed: a rename never affects the reversal.
                      ChangeCase{"ReplacedByRename", When::FirstPass,
                                 [](const fs::path& p) {
                                     WriteFile(p.parent_path() / "new.tmp", NoiseGif(2));
                                     fs::rename(p.parent_path() / "new.tmp", p);
                                 },
                                 ChangeCase::Reverses}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
