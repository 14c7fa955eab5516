// What zintaro-cli says of what it was given: content of no format it reads,
// a folder, a file the format refuses, a name that promises another format,
// an option that does not apply, and a GIF without any image, each said once
// in the words of what the program reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "imaging/base/Bitmap.h"
#include "imaging/png/PngCodec.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

// CRC-32 as PNG chunks carry it.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A still 2 x 2 PNG; with sixteenBits its header says 16-bit samples (with
// a checksum that fits), which the reader refuses.
void WritePng(const fs::path& path, bool sixteenBits = false) {
    imaging::WritePng(path, imaging::Bitmap(2, 2));
    if (!sixteenBits) return;
    std::vector<std::uint8_t> bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), 33u);
    bytes[24] = 16;  // IHDR's bit depth
    const std::uint32_t crc = Crc32(bytes.data() + 12, 17);
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    testsupport::WriteFile(path, bytes);
}

// A GIF that ends cleanly after its screen: no image at all.
std::vector<std::uint8_t> GifWithoutImage() {
    return {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0, ';'};
}

struct MessageCase {
    const char* name;
    std::function<void(const fs::path& folder)> make;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;  // standard error, sorted
    std::string input = {};          // standard input
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageTest : public CliTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageTest, SaysWhatTheFileIs) {
    const MessageCase& c = GetParam();
    if (c.make) c.make(Files());
    ChildOptions options = Options();
    options.input = c.input;

    const ChildResult result = RunCli(c.args, options);

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(SortedLines(result.err), c.lines);
}

const auto kWave = [](const fs::path& folder) {
    testsupport::WriteFile(folder / "wave.gif", testsupport::BuildGif(NumberedGif(3)));
};

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageTest,
    ::testing::Values(
        MessageCase{"ContentOfNoFormatRead",
                    [](const fs::path& folder) { testsupport::WriteFile(folder / "text.gif", {'h', 'i', '\n'}); },
                    {"text.gif"},
                    1,
                    {"zintaro-cli: text.gif: not an animated picture: GIF, PNG or WebP"}},
        MessageCase{"EmptyFile", [](const fs::path& folder) { testsupport::WriteFile(folder / "empty.gif", {}); },
                    {"empty.gif"}, 1, {"zintaro-cli: empty.gif: empty file"}},
        MessageCase{"EmptyStandardInput", {}, {"-"}, 1, {"zintaro-cli: -: empty file"}, ""},
        MessageCase{"StandardInputOfNoFormatRead",
                    {},
                    {"-"},
                    1,
                    {"zintaro-cli: -: not an animated picture: GIF, PNG or WebP"},
                    "plain text"},
        MessageCase{"Folder", [](const fs::path& folder) { fs::create_directory(folder / "clips.gif"); },
                    {"clips.gif"}, 1, {"zintaro-cli: clips.gif: is a directory"}},
        MessageCase{"Device", {}, {"/dev/null"}, 1, {"zintaro-cli: /dev/null: not a regular file"}},
        // The line names the file once.
        MessageCase{"SixteenBitPng", [](const fs::path& folder) { WritePng(folder / "deep.png", true); },
                    {"deep.png"}, 1, {"zintaro-cli: deep.png: 16-bit samples are not supported"}},
        // The name rule stays; the content is said.
        MessageCase{"PngNamedGif", [](const fs::path& folder) { WritePng(folder / "x.gif"); },
                    {"x.gif"}, 0,
                    {"x.gif -> Reverse-x.gif (1 frame)",
                     "zintaro-cli: x.gif: its content is PNG, not GIF: the output is PNG too, named by the same "
                     "rule"}},
        MessageCase{"QualityOnGif", kWave, {"--quality", "80", "wave.gif"}, 0,
                    {"wave.gif -> Reverse-wave.gif (3 frames)",
                     "zintaro-cli: wave.gif: --quality applies to WebP only; GIF written exactly, as always"}},
        MessageCase{"QualityOnPng", [](const fs::path& folder) { WritePng(folder / "still.png"); },
                    {"--quality=80", "still.png"}, 0,
                    {"still.png -> Reverse-still.png (1 frame)",
                     "zintaro-cli: still.png: --quality applies to WebP only; PNG written exactly, as always"}},
        MessageCase{"NotesAreNotErrors", kWave, {"-q", "--quality", "80", "wave.gif"}, 0, {}},
        MessageCase{"GifWithoutImage",
                    [](const fs::path& folder) { testsupport::WriteFile(folder / "blank.gif", GifWithoutImage()); },
                    {"blank.gif"}, 0, {"blank.gif -> Reverse-blank.gif (no image: one empty frame)"}},
        // A folder that is there but takes no file says what was tried.
        MessageCase{"OutputFolderThatTakesNoFile", kWave, {"-d", "/proc", "wave.gif"}, 2,
                    {"Try 'zintaro-cli --help' for more information.",
                     "zintaro-cli: output folder '/proc': cannot make a file in it: No such file or directory"}},
        MessageCase{"MissingOutputFolder", kWave, {"-d", "nowhere", "wave.gif"}, 2,
                    {"Try 'zintaro-cli --help' for more information.",
                     "zintaro-cli: output folder 'nowhere': No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe's name has no extension: its output takes the one of its content.
TEST_F(CliTest, PipeOutputTakesTheExtensionOfItsContent) {
    if (!fs::exists("/dev/stdin")) GTEST_SKIP() << "no /dev/stdin";
    WritePng(Files() / "still.png");
    Write("wave.gif", NumberedGif(3));
    fs::create_directory(Files() / "out");
    struct PipeCase {
        const char* source;
        const char* output;
        const char* frames;
    };
    for (const PipeCase& c : {PipeCase{"wave.gif", "Reverse-stdin.gif", "3 frames"},
                              PipeCase{"still.png", "Reverse-stdin.png", "1 frame"}}) {
        SCOPED_TRACE(c.source);
        ChildOptions options = Options();
        options.input = Text(ReadFile(Files() / c.source));

        const ChildResult result = RunCli({"-d", "out", "/dev/stdin"}, options);

        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, std::string("/dev/stdin -> out/") + c.output + " (" + c.frames + ")\n");
        EXPECT_EQ(ReadFile(Files() / "out" / c.output).size() > 0, true);
    }
    EXPECT_TRUE(IsReversalOf(Files() / "wave.gif", Files() / "out/Reverse-stdin.gif"));
}

// A WebP made by Pillow: "lossless" or "lossy" (see support/pil_anim.py),
// nine frames of flat shapes; false without Pillow (or its WebP).
bool MakeWebP(const fs::path& out, const std::string& kind) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    return std::system(("/usr/bin/python3 '" + script.string() + "' make-webp '" + out.string() + "' " +
                        (kind == "lossy" ? "lossy" : "") + " 2>/dev/null")
                           .c_str()) == 0;
}

// A lossy WebP is reversed exactly, so written lossless: when that makes
// it larger, it is said with what it cost; --quality makes it lossy again,
// without the note.
TEST_F(CliTest, LossyWebPWrittenLosslessSaysHowMuchLarger) {
    const fs::path source = Files() / "lossy.webp";
    if (!MakeWebP(source, "lossy")) GTEST_SKIP() << "Pillow with WebP is not installed";

    const ChildResult exact = Run({"lossy.webp"});
    ASSERT_EQ(exact.exitCode, 0) << exact.err;
    const double ratio = static_cast<double>(fs::file_size(Files() / "Reverse-lossy.webp")) /
                         static_cast<double>(fs::file_size(source));
    const ChildResult close = Run({"--quality", "50", "-d", ".", "-f", "lossy.webp"});

    ASSERT_GT(ratio, 1.5) << "the fixture does not grow";
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", ratio);
    EXPECT_EQ(exact.err, "lossy.webp -> Reverse-lossy.webp (9 frames)\nzintaro-cli: lossy.webp: lossy source "
                         "written lossless to stay exact: " +
                             std::string(shown) + " x the source; --quality Q for a smaller close copy\n");
    ASSERT_EQ(close.exitCode, 0) << close.err;
    EXPECT_EQ(close.err, "lossy.webp -> ./Reverse-lossy.webp (9 frames)\n");
}

// A lossless WebP's exact copy is what it was: nothing to say.
TEST_F(CliTest, LosslessWebPHasNoNote) {
    if (!MakeWebP(Files() / "exact.webp", "lossless")) GTEST_SKIP() << "Pillow with WebP is not installed";

    const ChildResult exact = Run({"exact.webp"});

    ASSERT_EQ(exact.exitCode, 0) << exact.err;
    EXPECT_EQ(exact.err, "exact.webp -> Reverse-exact.webp (9 frames)\n");
}

}  // namespace
}  // namespace clitest
