// Decodes the public GIF corpora and compares every composed frame with the
// frames they expect (alpha everywhere, colour where alpha is not 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/gifread/GifDecoder.h"
#include "imaging/png/PngCodec.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

namespace {

using imaging::Bitmap;
using imaging::FrameDimensionTime;
using imaging::GifDecoder;
namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// NAME.conf: [section] headers and key = value lines.
using Conf = std::map<std::string, std::map<std::string, std::string>>;

Conf ReadConf(const fs::path& path) {
    Conf conf;
    std::ifstream in(path);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) conf[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    return conf;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!Trim(item).empty()) items.push_back(Trim(item));
    return items;
}

// Empty when the picture matches; otherwise the first difference.
std::string Difference(const Bitmap& got, const std::vector<std::uint8_t>& want, int width, int height) {
    if (got.Width() != width || got.Height() != height)
        return "got " + std::to_string(got.Width()) + "x" + std::to_string(got.Height()) + ", want " +
               std::to_string(width) + "x" + std::to_string(height);
    if (want.size() != got.ByteSize())
        return "expected picture has " + std::to_string(want.size()) + " bytes";
    for (std::size_t i = 0; i < want.size(); i += 4) {
        const std::uint8_t* g = got.Data() + i;
        const std::uint8_t* w = want.data() + i;
        const bool same = g[3] == w[3] && (w[3] == 0 || (g[0] == w[0] && g[1] == w[1] && g[2] == w[2]));
        if (!same) {
            char text[160];
            std::snprintf(text, sizeof text, "pixel (%zu,%zu): got %02x%02x%02x%02x, want %02x%02x%02x%02x",
                          (i / 4) % static_cast<std::size_t>(width),
                          (i / 4) / static_cast<std::size_t>(width), g[0], g[1], g[2], g[3], w[0], w[1], w[2],
                          w[3]);
            return text;
        }
    }
    return {};
}

std::vector<std::uint8_t> PngPixels(const fs::path& path) {
    const Bitmap picture = imaging::ReadPng(path);
    return {picture.Data(), picture.Data() + picture.ByteSize()};
}

// The image that ends each expected frame. The suite merges images without a
// delay into the next image that has one; we show every image, so a merged
// group is compared after its last image, which also carries its delay.
std::vector<std::uint32_t> GroupEnds(const GifDecoder& decoder, std::size_t expectedFrames) {
    const std::uint32_t images = decoder.GetFrameCount(FrameDimensionTime);
    std::vector<std::uint32_t> ends;
    if (images == expectedFrames) {
        for (std::uint32_t i = 0; i < images; ++i) ends.push_back(i);
        return ends;
    }
    for (std::uint32_t i = 0; i < images; ++i)
        if (i + 1 == images || decoder.FrameDelay(i) > 0) ends.push_back(i);
    return ends;
}

// gtest names: letters, digits and underscores.
std::string CaseName(std::string text) {
    if (text.empty()) return "NoCorpus";
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return text;
}

fs::path DecoderSuite() { return testsupport::TestDataDir() / "gif-decoder-suite"; }
fs::path FeatureSuite() { return testsupport::TestDataDir() / "gif-feature-suite" / "gifs"; }

// The names the decoder suite lists; one empty name when it is absent, so the
// skip is reported.
std::vector<std::string> DecoderSuiteNames() {
    std::vector<std::string> names;
    std::ifstream list(DecoderSuite() / "TESTS");
    std::string name;
    while (std::getline(list, name))
        if (!Trim(name).empty()) names.push_back(Trim(name));
    if (names.empty()) names.emplace_back();
    return names;
}

// The expected frames of one decoder-suite case.
std::vector<std::string> ExpectedFrames(const std::string& name) {
    Conf conf = ReadConf(DecoderSuite() / (name + ".conf"));
    return SplitList(conf["config"]["frames"]);
}

class DecoderSuiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DecoderSuiteTest, MatchesEveryExpectedFrame) {
    const fs::path dir = DecoderSuite();
    if (!fs::is_directory(dir) || GetParam().empty()) GTEST_SKIP() << "corpus not found at " << dir;
    const std::string& name = GetParam();
    Conf conf = ReadConf(dir / (name + ".conf"));
    auto& config = conf["config"];
    const int width = std::stoi(config["width"]);
    const int height = std::stoi(config["height"]);
    const std::vector<std::string> frames = SplitList(config["frames"]);

    GifDecoder decoder(dir / config["input"]);
    if (frames.empty()) {
        // No expected pictures: the file must neither crash nor claim a
        // size other than its own.
        if (width == 0 || height == 0) {
            EXPECT_FALSE(decoder.HasImage());
        }
        if (decoder.HasImage()) {
            EXPECT_EQ(decoder.Width(), width);
            EXPECT_EQ(decoder.Height(), height);
            const std::uint32_t count = decoder.GetFrameCount(FrameDimensionTime);
            for (std::uint32_t i = 0; i < count; ++i)
                EXPECT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        } else {
            EXPECT_FALSE(decoder.ErrorReason().empty());
        }
        return;
    }
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    EXPECT_EQ(decoder.Width(), width);
    EXPECT_EQ(decoder.Height(), height);

    const std::string loop = config["loop-count"];
    std::optional<std::uint16_t> wantLoop;
    if (loop == "infinite")
        wantLoop = 0;
    else if (loop != "0")
        wantLoop = static_cast<std::uint16_t>(std::stoi(loop));
    // For files it calls wrongly encoded ("force-animation") the suite gives
    // how players loop them, not what the file says; a GIF87a file has no
    // looping extension at all, so there we only check the frames.
    if (config["force-animation"] != "yes") {
        EXPECT_EQ(decoder.LoopCount(), wantLoop);
    }

    const std::vector<std::uint32_t> ends = GroupEnds(decoder, frames.size());
    ASSERT_EQ(ends.size(), frames.size()) << "images: " << decoder.GetFrameCount(FrameDimensionTime);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(frames[f]);
        auto& expected = conf[frames[f]];
        std::vector<std::uint8_t> want;
        if (expected.count("pixels"))
            want = testsupport::ReadFile(dir / expected["pixels"]);
        else
            want = PngPixels(dir / expected["image"]);
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, ends[f]));
        EXPECT_EQ(Difference(decoder.ActiveFrame(), want, width, height), "");
        if (expected.count("delay")) {
            EXPECT_EQ(decoder.FrameDelay(ends[f]), std::stoi(expected["delay"]));
        }
    }
}

// Neighbouring frames differ only where the decoder says they can: the
// reversal looks nowhere else.
TEST_P(DecoderSuiteTest, NeighboursDifferOnlyInTheirChangedArea) {
    const fs::path dir = DecoderSuite();
    if (!fs::is_directory(dir) || GetParam().empty()) GTEST_SKIP() << "corpus not found at " << dir;
    Conf conf = ReadConf(dir / (GetParam() + ".conf"));
    GifDecoder decoder(dir / conf["config"]["input"]);
    if (!decoder.HasImage()) return;
    EXPECT_EQ(testsupport::ChangeOutsideArea(decoder), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderSuiteTest, ::testing::ValuesIn(DecoderSuiteNames()),
                         [](const auto& info) { return CaseName(info.param); });

// The cases above check every frame they expect; together they must be many.
TEST(GifDecoderCorpusTest, DecoderSuiteExpectsEnoughFrames) {
    if (!fs::is_directory(DecoderSuite())) GTEST_SKIP() << "corpus not found at " << DecoderSuite();
    std::size_t frames = 0;
    for (const std::string& name : DecoderSuiteNames()) frames += ExpectedFrames(name).size();
    EXPECT_GT(frames, 80u);
}

// The feature suite's files, sorted; one empty path when it is absent.
std::vector<fs::path> FeatureSuiteFiles() {
    std::vector<fs::path> gifs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(FeatureSuite(), error))
        if (entry.path().extension() == ".gif") gifs.push_back(entry.path());
    std::sort(gifs.begin(), gifs.end());
    if (gifs.empty()) gifs.emplace_back();
    return gifs;
}

// frames/<stem>.png for a still, frames/<stem>-<k>.png for each frame of an animation.
std::vector<fs::path> FeatureFrames(const fs::path& gif) {
    const fs::path frames = gif.parent_path() / "frames";
    const std::string stem = gif.stem().string();
    std::vector<fs::path> expected;
    if (fs::exists(frames / (stem + ".png"))) expected.push_back(frames / (stem + ".png"));
    for (int k = 0; fs::exists(frames / (stem + "-" + std::to_string(k) + ".png")); ++k)
        expected.push_back(frames / (stem + "-" + std::to_string(k) + ".png"));
    return expected;
}

class FeatureSuiteTest : public ::testing::TestWithParam<fs::path> {};

TEST_P(FeatureSuiteTest, MatchesEveryExpectedFrame) {
    if (GetParam().empty()) GTEST_SKIP() << "corpus not found at " << FeatureSuite();
    const fs::path& gif = GetParam();
    const std::string stem = gif.stem().string();
    const std::vector<fs::path> expected = FeatureFrames(gif);
    ASSERT_FALSE(expected.empty());

    GifDecoder decoder(gif);
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), expected.size());
    if (stem.find("_noloop") != std::string::npos) {
        EXPECT_EQ(decoder.LoopCount(), std::nullopt);
    } else if (stem.find("_loop") != std::string::npos) {
        EXPECT_EQ(decoder.LoopCount(), std::optional<std::uint16_t>(0));
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(expected[k].filename().string());
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, static_cast<std::uint32_t>(k)));
        const Bitmap want = imaging::ReadPng(expected[k]);
        EXPECT_EQ(Difference(decoder.ActiveFrame(), {want.Data(), want.Data() + want.ByteSize()},
                             want.Width(), want.Height()),
                  "");
    }
}

TEST_P(FeatureSuiteTest, NeighboursDifferOnlyInTheirChangedArea) {
    if (GetParam().empty()) GTEST_SKIP() << "corpus not found at " << FeatureSuite();
    GifDecoder decoder(GetParam());
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    EXPECT_EQ(testsupport::ChangeOutsideArea(decoder), "");
}

INSTANTIATE_TEST_SUITE_P(Files, FeatureSuiteTest, ::testing::ValuesIn(FeatureSuiteFiles()),
                         [](const auto& info) { return CaseName(info.param.stem().string()); });

// The cases above check every frame they expect; together they must be many.
TEST(GifDecoderCorpusTest, FeatureSuiteExpectsEnoughFrames) {
    if (!fs::is_directory(FeatureSuite())) GTEST_SKIP() << "corpus not found at " << FeatureSuite();
    std::size_t frames = 0;
    for (const fs::path& gif : FeatureSuiteFiles()) frames += FeatureFrames(gif).size();
    EXPECT_GT(frames, 40u);
}

}  // namespace
