// Animated PNG and WebP through zintaro-cli, made and read back by another
// program (Pillow): the format is kept and the frames are the source's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

// Pillow's frames of an animated PNG, one line each (see support/pil_anim.py);
// nothing when Pillow is not there.
std::optional<std::vector<std::string>> PillowFrames(const fs::path& file) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    const std::string command =
        "/usr/bin/python3 '" + script.string() + "' frames '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// An animated PNG made by another program (Pillow, with every dispose and
// blend operation) is reversed, and played as a boomerang, into animated
// PNGs that Pillow composes into exactly the source's frames and durations.
TEST_F(CliTest, ReversesAnimatedPngIntoAnimatedPng) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    const fs::path source = Files() / "clip.png";
    if (std::system(("/usr/bin/python3 '" + script.string() + "' make '" + source.string() + "' 2>/dev/null")
                        .c_str()) != 0)
        GTEST_SKIP() << "Pillow is not installed";
    const std::optional<std::vector<std::string>> frames = PillowFrames(source);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 7u);

    const ChildResult reversed = Run({"clip.png"});
    ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
    EXPECT_EQ(reversed.err, "clip.png -> Reverse-clip.png (7 frames)\n");
    std::vector<std::string> backwards(frames->rbegin(), frames->rend());
    EXPECT_EQ(PillowFrames(Files() / "Reverse-clip.png"), backwards);

    const ChildResult boomerang = Run({"-q", "--boomerang", "clip.png"});
    ASSERT_EQ(boomerang.exitCode, 0) << boomerang.err;
    std::vector<std::string> there = *frames;
    there.insert(there.end(), frames->rbegin() + 1, frames->rend() - 1);
    EXPECT_EQ(PillowFrames(Files() / "Boomerang-clip.png"), there);

    // Through a pipe: standard input recognised by its first bytes.
    ChildOptions options = Options();
    options.input = [&] {
        const std::vector<std::uint8_t> bytes = testsupport::ReadFile(source);
        return std::string(bytes.begin(), bytes.end());
    }();
    const ChildResult piped = RunCli({"-"}, options);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    testsupport::WriteFile(Files() / "piped.png",
                           std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()));
    EXPECT_EQ(PillowFrames(Files() / "piped.png"), backwards);
}

// Opaque animated PNGs of grey levels and of more than 256 colours (written
// by the tool as grey and as RGB) are reversed into exactly the source's
// frames as Pillow composes them.
TEST_F(CliTest, ReversesOpaqueAnimatedPngsOfEveryForm) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    for (const std::string kind : {"grey", "colours"}) {
        SCOPED_TRACE(kind);
        const fs::path source = Files() / (kind + ".png");
        if (std::system(("/usr/bin/python3 '" + script.string() + "' make '" + source.string() + "' " + kind +
                         " 2>/dev/null")
                            .c_str()) != 0)
            GTEST_SKIP() << "Pillow is not installed";
        const std::optional<std::vector<std::string>> frames = PillowFrames(source);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 6u);
        const ChildResult reversed = Run({"-q", kind + ".png"});
        ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
        EXPECT_EQ(PillowFrames(Files() / ("Reverse-" + kind + ".png")),
                  std::vector<std::string>(frames->rbegin(), frames->rend()));
    }
}

// Animated WebP made by another program (Pillow through libwebp), lossless
// and lossy: the reversal is WebP again, and Pillow (libwebp's animation
// decoder) shows exactly the source's frames backwards, with their durations;
// a lossy source too, as its reversal is written lossless. --quality writes
// lossy (frames then only close), and a bad quality is a usage error.
TEST_F(CliTest, ReversesAnimatedWebPIntoAnimatedWebP) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    for (const std::string kind : {"lossless", "lossy"}) {
        SCOPED_TRACE(kind);
        const fs::path source = Files() / (kind + ".webp");
        const std::string make = "/usr/bin/python3 '" + script.string() + "' make-webp '" + source.string() +
                                 "'" + (kind == "lossy" ? " lossy" : "") + " 2>/dev/null";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "Pillow with WebP is not installed";
        const std::optional<std::vector<std::string>> frames = PillowFrames(source);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 9u);
        const ChildResult reversed = Run({"-q", kind + ".webp"});
        ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
        const std::vector<std::uint8_t> head = testsupport::ReadFile(Files() / ("Reverse-" + kind + ".webp"));
        ASSERT_GE(head.size(), 12u);
        EXPECT_EQ(std::string(head.begin() + 8, head.begin() + 12), "WEBP");
        EXPECT_EQ(PillowFrames(Files() / ("Reverse-" + kind + ".webp")),
                  std::vector<std::string>(frames->rbegin(), frames->rend()));
    }
    const ChildResult lossy = Run({"-q", "--quality=40", "-d", ".", "--force", "lossless.webp"});
    ASSERT_EQ(lossy.exitCode, 0) << lossy.err;
    EXPECT_EQ(PillowFrames(Files() / "Reverse-lossless.webp").value_or(std::vector<std::string>{}).size(),
              9u);
    const ChildResult bad = Run({"--quality=101", "lossless.webp"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Contains(bad.err, "invalid quality '101' (0 to 100)")) << bad.err;
}

}  // namespace
}  // namespace clitest
