// Every GIF of the public corpora reversed through the engine: the output is the
// source played backwards, by our decoder and by an independent one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>

#include "EngineFixture.h"
#include "imaging/GifDecoder.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// A dithered frame of more than 256 colours: mean channel error allowed.
constexpr double kHighColourMeanError = 4.0;

std::vector<fs::path> CorpusFiles() {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& item : fs::recursive_directory_iterator(testsupport::TestDataDir(), error))
        if (item.is_regular_file() && item.path().extension() == ".gif") files.push_back(item.path());
    std::sort(files.begin(), files.end());
    // Without the corpus one placeholder case reports the skip.
    if (files.empty()) files.emplace_back();
    return files;
}

std::string CaseName(const fs::path& file) {
    if (file.empty()) return "NoCorpus";
    std::string name = file.parent_path().filename().string() + "_" + file.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The independent checker needs python3 with numpy, and a C compiler with giflib for its reference decoder.
bool HaveChecker() {
    static const bool have = fs::exists(testsupport::ToolsDir() / "check-reversal.py") &&
                             std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0 &&
                             std::system("command -v cc >/dev/null 2>&1") == 0;
    return have;
}

struct Checked {
    int status = -1;
    std::string line;
};

Checked RunChecker(const fs::path& source, const fs::path& output) {
    // The checker compiles its reference decoder on first use into a fixed
    // place; tests running side by side take turns so that none runs it half written.
    static const bool haveFlock = std::system("command -v flock >/dev/null 2>&1") == 0;
    const std::string command = std::string(haveFlock ? "flock /tmp/zintaro-check-reversal.lock " : "") +
                                "/usr/bin/python3 '" +
                                (testsupport::ToolsDir() / "check-reversal.py").string() + "' '" +
                                source.string() + "' '" + output.string() + "' 2>&1";
    Checked checked;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return checked;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) checked.line += buffer.data();
    checked.status = ::pclose(pipe.release());
    return checked;
}

// Whether any composed frame of the file has more than 256 colours.
bool HasHighColourFrame(const fs::path& file) {
    imaging::GifDecoder decoder(file);
    const std::uint32_t frames = decoder.GetFrameCount(imaging::FrameDimensionTime);
    for (std::uint32_t i = 0; i < frames; ++i)
        if (decoder.SelectActiveFrame(imaging::FrameDimensionTime, i) == imaging::Status::Ok &&
            ColourCount(decoder.ActiveFrame()) > 256)
            return true;
    return false;
}

class CorpusTest : public EngineTest, public ::testing::WithParamInterface<fs::path> {};

TEST_P(CorpusTest, OutputIsTheSourcePlayedBackwards) {
    const fs::path source = GetParam();
    if (source.empty()) GTEST_SKIP() << "no GIF corpus at " << testsupport::TestDataDir();
    const imaging::GifDecoder probe(source);
    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());
    const fs::path output = Files() / ("Reverse-" + source.filename().string());
    if (!probe.HasImage()) {
        // A file the decoder refuses is reported with the decoder's reason and leaves nothing.
        EXPECT_FALSE(result.ok);
        ASSERT_TRUE(result.error);
        ASSERT_TRUE(probe.OpenFailure());
        EXPECT_EQ(result.error->code, probe.OpenFailure()->code) << result.reason;
        EXPECT_FALSE(fs::exists(output));
        return;
    }
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(IsReversalOf(source, output, kHighColourMeanError));
    EXPECT_EQ(Leftovers(Files(), {output.filename().string()}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});

    if (!HaveChecker()) {
        std::printf("independent check skipped: python3 with numpy, or cc, is missing\n");
        return;
    }
    const Checked checked = RunChecker(source, output);
    // giflib, beneath the reference decoder, refuses some damaged files that
    // browsers (and our decoder) show: the checker then reads no source frame.
    if (checked.line.find(": frames 0->") != std::string::npos) {
        std::printf("independent check not possible, the reference decoder reads no frame: %s",
                    checked.line.c_str());
        return;
    }
    // A colour index beyond the colour table: the reference decoder paints it
    // opaque black, our decoder leaves the pixel transparent (the decoder
    // suite expects no frame at all); the two cannot agree on the source.
    if (source.filename() == "invalid-colors.gif") {
        std::printf("independent check not meaningful, the decoders read the source differently: %s",
                    checked.line.c_str());
        return;
    }
    if (!HasHighColourFrame(source)) {
        EXPECT_EQ(checked.status, 0) << checked.line;
        return;
    }
    // The checker demands exact frames; a reduced high-colour frame is judged by
    // its mean error here, and everything else must hold.
    for (const char* part : {"delays_reversed True", "loop 0 loop_first True"})
        EXPECT_NE(checked.line.find(part), std::string::npos) << checked.line;
    const std::size_t at = checked.line.find("meanerr ");
    ASSERT_NE(at, std::string::npos) << checked.line;
    EXPECT_LE(std::stod(checked.line.substr(at + 8)), kHighColourMeanError) << checked.line;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace enginetest
