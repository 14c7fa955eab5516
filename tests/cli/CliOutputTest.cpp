// zintaro-cli's outputs: beside the source or in the output folder, with the
// source's permissions, flushed before their names appear, as boomerangs, and
// the same bytes however many files run at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "reverse/CorpusCheck.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

// Two half-screen frames with 256 colours of their own each: the second
// composed frame has 512 colours and must be reduced.
testsupport::GifRecipe HighColourGif() {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 32;
    gifRecipe.height = 16;
    for (int half = 0; half < 3; ++half) {
        testsupport::FrameRecipe frame;
        frame.left = half == 1 ? 16 : 0;
        frame.width = 16;
        frame.height = 16;
        frame.delay = 5 + half;
        for (std::uint32_t i = 0; i < 256; ++i) {
            frame.indices.push_back(static_cast<std::uint8_t>(i));
            frame.localPalette.push_back((i * 7 + half * 101) % 256 << 16 | (i * 13 + half * 37) % 256 << 8 |
                                         (255 - i));
        }
        gifRecipe.frames.push_back(frame);
    }
    return gifRecipe;
}

TEST_F(CliTest, ReversesEachFileBesideItsSource) {
    Write("wave.gif", NumberedGif(12));
    Write("clips/one.gif", NumberedGif(1));

    const ChildResult result = Run({"wave.gif", "clips/one.gif"});

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(SortedLines(result.err),
              (std::vector<std::string>{"clips/one.gif -> clips/Reverse-one.gif (1 frame)",
                                        "wave.gif -> Reverse-wave.gif (12 frames)"}));
    EXPECT_TRUE(IsReversalOf(Files() / "wave.gif", Files() / "Reverse-wave.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "clips/one.gif", Files() / "clips/Reverse-one.gif"));
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Reverse-wave.gif", "clips"}), std::vector<std::string>{});
    // Only the frame file of the last frame handled stays in the temporary folder.
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_F(CliTest, WritesIntoTheOutputFolderAndReplacesAnEarlierOutput) {
    Write("wave.gif", NumberedGif(5));
    fs::create_directory(Files() / "out");
    testsupport::WriteFile(Files() / "out/Reverse-wave.gif", {'o', 'l', 'd'});

    const ChildResult result = Run({"-q", "--output-dir", "out", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(IsReversalOf(Files() / "wave.gif", Files() / "out/Reverse-wave.gif"));
    EXPECT_EQ(Leftovers(Files() / "out", {"Reverse-wave.gif"}), std::vector<std::string>{});
}

// A private source gives a private output, and a replaced output keeps its
// mode, whatever the umask the program starts with.
TEST_F(CliTest, OutputsTakeTheSourcesOrTheReplacedOutputsPermissions) {
    const mode_t oldMask = ::umask(022);
    Write("private.gif", NumberedGif(3));
    Write("shared.gif", NumberedGif(2));
    fs::permissions(Files() / "private.gif", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    testsupport::WriteFile(Files() / "Reverse-shared.gif", {'o', 'l', 'd'});
    fs::permissions(Files() / "Reverse-shared.gif", static_cast<fs::perms>(0640), fs::perm_options::replace);

    const ChildResult result = Run({"-q", "private.gif", "shared.gif"});
    ::umask(oldMask);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "private.gif", Files() / "Reverse-private.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "shared.gif", Files() / "Reverse-shared.gif"));
    EXPECT_EQ(fs::status(Files() / "Reverse-private.gif").permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(Files() / "Reverse-shared.gif").permissions(), static_cast<fs::perms>(0640));
}

// Outputs survive a power cut whole: each file's data is flushed to the disk
// before its name appears (a new name and a replaced one alike), and the
// folder after, so the name holds the old file or the whole new one. Watched
// from outside with strace, which reports the calls as the kernel saw them.
TEST_F(CliTest, OutputsAreFlushedBeforeTheirNameAppearsAndTheFolderAfter) {
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace) || std::system("/usr/bin/strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or tracing is not allowed)";
    Write("new.gif", NumberedGif(3));
    Write("old.gif", NumberedGif(2));
    testsupport::WriteFile(Files() / "Reverse-old.gif", {'o', 'l', 'd'});
    const fs::path trace = TempFolder() / "trace.txt";
    ChildOptions options = Options();
    // LeakSanitizer cannot run under a tracer; the sanitizer builds look for
    // leaks in every other run of the program.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    options.wrapper = {strace.string(),
                       "-f",
                       "-y",
                       "-o",
                       trace.string(),
                       "-e",
                       "trace=fsync,fdatasync,link,linkat,rename,renameat,renameat2"};

    const ChildResult result = RunCli({"-q", "new.gif", "old.gif"}, options);

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "new.gif", Files() / "Reverse-new.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "old.gif", Files() / "Reverse-old.gif"));
    const std::string text = Text(ReadFile(trace));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string folderFd = "<" + fs::canonical(Files()).string() + ">";
    for (const std::string output : {"Reverse-new.gif", "Reverse-old.gif"}) {
        SCOPED_TRACE(output);
        // The call that gives the output its name, and the thread that made it.
        const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return (Contains(line, " link") || Contains(line, " rename")) &&
                   Contains(line, "/" + output + "\"");
        });
        ASSERT_NE(named, lines.end()) << text;
        const std::string thread = named->substr(0, named->find(' ') + 1);
        const auto ofThread = [&](const std::string& line) { return line.rfind(thread, 0) == 0; };
        const bool fileFlushedBefore = std::any_of(lines.begin(), named, [&](const std::string& line) {
            return ofThread(line) && Contains(line, " fsync(") && !Contains(line, folderFd);
        });
        const bool folderFlushedAfter = std::any_of(named + 1, lines.end(), [&](const std::string& line) {
            return ofThread(line) && Contains(line, " fsync(") && Contains(line, folderFd);
        });
        EXPECT_TRUE(fileFlushedBefore) << text;
        EXPECT_TRUE(folderFlushedAfter) << text;
    }
}

// A TMPDIR that names no usable folder is said once, and the run goes on in /tmp.
TEST_F(CliTest, UnusableTemporaryFolderIsSaidOnceAndTmpUsed) {
    Write("a.gif", NumberedGif(3));
    Write("b.gif", NumberedGif(2));
    ChildOptions options = Options();
    options.env["TMPDIR"] = (Files() / "missing").string();

    const ChildResult result = RunCli({"-q", "a.gif", "b.gif"}, options);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        result.err,
        "zintaro-cli: warning: TMPDIR is not a usable folder (No such file or directory); using /tmp\n");
    EXPECT_TRUE(IsReversalOf(Files() / "a.gif", Files() / "Reverse-a.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
}

class BoomerangCliTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(BoomerangCliTest, PlaysForwardsThenBack) {
    const int frames = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(frames));

    const ChildResult result = Run({"--boomerang", "-d", ".", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Both counts: the source's frames and the output's.
    EXPECT_EQ(result.err, "wave.gif -> ./Boomerang-wave.gif (" + std::to_string(frames) +
                              (frames == 1 ? " frame -> " : " frames -> ") +
                              std::to_string(reverse::OutputFrameCount(static_cast<std::uint32_t>(frames),
                                                                       FrameOrder::Boomerang)) +
                              ")\n");
    const fs::path output = Files() / "Boomerang-wave.gif";
    EXPECT_TRUE(IsInFrameOrderOf(source, output, FrameOrder::Boomerang));
    EXPECT_FALSE(fs::exists(Files() / "Reverse-wave.gif"));
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
    EXPECT_CHECKER_AGREES(source, output, FrameOrder::Boomerang, enginetest::CheckerView::Whole);
}

INSTANTIATE_TEST_SUITE_P(Frames, BoomerangCliTest, ::testing::Values(1, 2, 3, 50),
                         [](const auto& info) { return std::to_string(info.param) + "Frames"; });

class JobsTest : public CliTest, public ::testing::WithParamInterface<FrameOrder> {};

TEST_P(JobsTest, OutputsAreByteIdenticalWhateverTheJobs) {
    const std::string order = GetParam() == FrameOrder::Boomerang ? "--boomerang" : "-q";
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("numbered" + std::to_string(i) + ".gif");
        Write(names.back(), NumberedGif(1 + i * 7, 5 + i, 4 + i));
    }
    Write("colours.gif", HighColourGif());
    names.push_back("colours.gif");
    Write("busy.gif", BusyGif(6));
    names.push_back("busy.gif");
    // The corpus brings the disposals the made files lack; without it the
    // comparison is not whole, and the test says so by skipping at its end.
    std::string notInCorpus;
    for (const char* corpusFile : {"gif-feature-suite/gifs/animated_transparent_frame_restoreprev_loop.gif",
                                   "gif-decoder-suite/dispose-restore-previous.gif"}) {
        const fs::path path = testsupport::TestDataDir() / corpusFile;
        if (!fs::exists(path)) {
            notInCorpus += " " + path.string();
            continue;
        }
        fs::copy_file(path, Files() / path.filename());
        names.push_back(path.filename().string());
    }

    std::vector<std::vector<std::vector<std::uint8_t>>> runs;
    for (const char* jobs : {"1", "2", "2", "3"}) {
        const fs::path out = Files() / ("out" + std::to_string(runs.size()));
        fs::create_directory(out);
        std::vector<std::string> args{order, "-q", "-j", jobs, "-d", out.string()};
        args.insert(args.end(), names.begin(), names.end());
        const ChildResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::vector<std::uint8_t>> outputs;
        for (const std::string& name : names)
            outputs.push_back(ReadFile(out / reverse::OutputFileName(name, GetParam())));
        runs.push_back(std::move(outputs));
    }
    for (std::size_t run = 1; run < runs.size(); ++run)
        for (std::size_t file = 0; file < names.size(); ++file)
            EXPECT_TRUE(runs[run][file] == runs[0][file]) << names[file] << " differs in run " << run;
    EXPECT_TRUE(IsInFrameOrderOf(Files() / "colours.gif",
                                 Files() / "out0" / reverse::OutputFileName("colours.gif", GetParam()),
                                 GetParam(), enginetest::kHighColourMeanError));
    if (!notInCorpus.empty()) GTEST_SKIP() << "not compared, missing:" << notInCorpus;
}

INSTANTIATE_TEST_SUITE_P(Orders, JobsTest, ::testing::Values(FrameOrder::Reversed, FrameOrder::Boomerang),
                         [](const auto& info) {
                             return info.param == FrameOrder::Boomerang ? "Boomerang" : "Reversed";
                         });

}  // namespace
}  // namespace clitest
