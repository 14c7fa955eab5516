// Every GIF of the public corpora reversed through the engine: the output is the
// source played backwards, by our decoder and by an independent one.
#include <gtest/gtest.h>

#include "CorpusCheck.h"
#include "EngineFixture.h"
#include "imaging/gifread/GifDecoder.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

class CorpusTest : public EngineTest, public ::testing::WithParamInterface<CorpusFile> {};

TEST_P(CorpusTest, OutputIsTheSourcePlayedBackwards) {
    const fs::path source = GetParam().path;
    if (source.empty()) GTEST_SKIP() << "no GIF corpus at " << testsupport::TestDataDir();
    const imaging::GifDecoder probe(source);
    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());
    const fs::path output = Files() / ("Reverse-" + source.filename().string());
    if (!probe.HasImage()) {
        // A file the decoder refuses is reported with the decoder's reason and leaves nothing.
        EXPECT_FALSE(result);
        ASSERT_TRUE(result.error);
        ASSERT_TRUE(probe.OpenFailure());
        EXPECT_EQ(result.error->code, probe.OpenFailure()->code) << result.Reason();
        EXPECT_FALSE(fs::exists(output));
        return;
    }
    ASSERT_TRUE(result.Written()) << result.Reason();
    EXPECT_TRUE(IsReversalOf(source, output, kHighColourMeanError));
    EXPECT_EQ(Leftovers(Files(), {output.filename().string()}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});

    EXPECT_CHECKER_AGREES(source, output, reverse::FrameOrder::Reversed, GetParam().checker);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const auto& info) { return CorpusCaseName(info.param.path); });

}  // namespace
}  // namespace enginetest
