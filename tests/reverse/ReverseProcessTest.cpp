// Whole runs in processes of their own (zintaro_reverse_child): a kill at each
// moment of a save loses nothing, and two runs at once on the same files into
// the same folder both finish with correct outputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "imaging/files/TempFiles.h"

extern char** environ;

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;


// One run of the child program with extra environment entries ("NAME=value").
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        std::vector<std::string> args{ZINTARO_REVERSE_CHILD};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The wait status; -1 when it was never started.
    int Wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

bool KilledBySigkill(int status) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool ExitedWell(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// ".zintaro-XXXXXX.part": the hidden name an output has while it is written.
bool IsHiddenOutputName(const std::string& name) {
    return name.size() == 20 && name.rfind(".zintaro-", 0) == 0 && name.substr(15) == ".part";
}

// "zintaro-XXXXXX": a run's private folder in the temporary folder.
bool IsPrivateFolderName(const std::string& name) {
    return name.size() == 14 && name.rfind("zintaro-", 0) == 0;
}

std::vector<std::string> NamesWhere(const fs::path& folder, bool (*keep)(const std::string&)) {
    std::vector<std::string> names;
    for (const std::string& name : NamesIn(folder))
        if (keep(name)) names.push_back(name);
    return names;
}

// A picture of some size with noise, so the output takes a few writes.
testsupport::GifRecipe NoisyGif(int frames) {
    testsupport::GifRecipe gifRecipe = NumberedGif(frames, 48, 40);
    std::uint32_t seed = 99;
    for (auto& frame : gifRecipe.frames)
        for (auto& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 26);
        }
    return gifRecipe;
}

class ReverseProcessTest : public EngineTest {
protected:
    // Whether outputs in the test's folder can be written without a name.
    bool UnnamedFilesWork() const {
        return !imaging::PendingFile(Files(), imaging::FileAccess::Shared).Named();
    }
};

struct KillCase {
    const char* name;
    const char* point;       // where the child kills itself
    bool named;              // the output is written under a hidden name (no unnamed files)
    bool earlierOutput;      // an output of that name exists before
    bool complete;           // the output was named before the kill
    std::size_t hiddenLeft;  // hidden ".part" names the kill may leave in the output folder
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillTest : public ReverseProcessTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, LosesNothingAndALaterRunCleansUp) {
    const KillCase& c = GetParam();
    if (!c.named && !UnnamedFilesWork()) GTEST_SKIP() << "the test folder's file system has no unnamed files";
    const fs::path source = Write("wave.gif", NoisyGif(6));
    const fs::path output = Files() / "Reverse-wave.gif";
    if (c.earlierOutput) WriteFile(output, kEarlierOutput);
    std::vector<std::string> environment{std::string("ZINTARO_CHILD_KILL_AT=") + c.point};
    if (c.named) environment.emplace_back("ZINTARO_CHILD_NAMED=1");

    Child killed({Files().string(), source.string()}, environment);
    ASSERT_TRUE(killed.Started());
    ASSERT_TRUE(KilledBySigkill(killed.Wait())) << "the run never reached " << c.point;

    // Under the final name: the earlier file whole, or the new one whole.
    if (c.complete) {
        EXPECT_TRUE(IsReversalOf(source, output));
    } else if (c.earlierOutput) {
        EXPECT_EQ(ReadFile(output), kEarlierOutput);
    } else {
        EXPECT_FALSE(fs::exists(output));
    }
    const std::vector<std::string> hidden = NamesWhere(Files(), IsHiddenOutputName);
    EXPECT_EQ(hidden.size(), c.hiddenLeft);
    std::vector<std::string> expected{"wave.gif", "Reverse-wave.gif"};
    expected.insert(expected.end(), hidden.begin(), hidden.end());
    EXPECT_EQ(Leftovers(Files(), expected), std::vector<std::string>{});
    EXPECT_EQ(NamesWhere(TempFolder(), IsPrivateFolderName).size(), 1u)
        << "the kill leaves its private folder";

    // The next run finishes and takes the abandoned folder away.
    Child next({Files().string(), source.string()},
               c.named ? std::vector<std::string>{"ZINTARO_CHILD_NAMED=1"} : std::vector<std::string>{});
    ASSERT_TRUE(ExitedWell(next.Wait()));
    EXPECT_TRUE(IsReversalOf(source, output));
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(Files(), expected), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillTest,
    ::testing::Values(KillCase{"WalkUnnamed", "frame-added@3", false, true, false, 0},
                      KillCase{"WalkNamed", "frame-added@3", true, true, false, 0},
                      KillCase{"HalfWrittenUnnamed", "output-half-written", false, true, false, 0},
                      KillCase{"HalfWrittenNamed", "output-half-written", true, true, false, 1},
                      KillCase{"CompleteUnnamedFirstOutput", "output-complete", false, false, false, 0},
                      KillCase{"CompleteNamed", "output-complete", true, true, false, 1},
                      // The one instant an unnamed file has a hidden name: linked, not yet renamed.
                      KillCase{"LinkedUnnamed", "output-linked", false, true, false, 1},
                      KillCase{"NamedUnnamed", "output-named", false, true, true, 0},
                      KillCase{"NamedNamed", "output-named", true, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReverseProcessTest, HiddenNameLeftAtTheLinkHoldsTheWholeOutput) {
    if (!UnnamedFilesWork()) GTEST_SKIP() << "the test folder's file system has no unnamed files";
    const fs::path source = Write("wave.gif", NoisyGif(4));
    WriteFile(Files() / "Reverse-wave.gif", kEarlierOutput);
    Child killed({Files().string(), source.string()}, {"ZINTARO_CHILD_KILL_AT=output-linked"});
    ASSERT_TRUE(KilledBySigkill(killed.Wait()));
    const std::vector<std::string> hidden = NamesWhere(Files(), IsHiddenOutputName);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(IsReversalOf(source, Files() / hidden.front()));
}

// Two runs over the same three files into the same folder, in opposite order,
// held together in the middle of a file until both are there.
class TwoRunsTest : public ReverseProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoRunsTest, BothFinishWithCorrectOutputsAndLeaveNothing) {
    std::vector<fs::path> sources;
    for (int f = 0; f < 3; ++f) {
        testsupport::GifRecipe gifRecipe = NoisyGif(5 + f);
        for (auto& frame : gifRecipe.frames) frame.indices[1] = static_cast<std::uint8_t>(40 + f);
        sources.push_back(Write("file" + std::to_string(f) + ".gif", gifRecipe));
    }
    const fs::path gate = Files() / "gate";
    std::vector<std::string> environment{"ZINTARO_CHILD_PAUSE_AT=frame-added@3",
                                         "ZINTARO_CHILD_GATE=" + gate.string()};
    if (GetParam()) environment.emplace_back("ZINTARO_CHILD_NAMED=1");
    Child first({Files().string(), sources[0].string(), sources[1].string(), sources[2].string()},
                environment);
    Child second({Files().string(), sources[2].string(), sources[1].string(), sources[0].string()},
                 environment);
    ASSERT_TRUE(first.Started() && second.Started());

    const fs::path firstReady = Files() / ("gate." + std::to_string(first.Pid()));
    const fs::path secondReady = Files() / ("gate." + std::to_string(second.Pid()));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(fs::exists(firstReady) && fs::exists(secondReady)) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(firstReady) && fs::exists(secondReady)) << "the runs never met";
    // Both are inside a file now, each with its private folder, which a third
    // run's clean-up must leave alone.
    EXPECT_EQ(NamesWhere(TempFolder(), IsPrivateFolderName).size(), 2u);
    EXPECT_EQ(imaging::ScratchFolder::RemoveAbandoned(TempFolder(), "zintaro-"), 0);
    EXPECT_EQ(NamesWhere(TempFolder(), IsPrivateFolderName).size(), 2u);
    WriteFile(gate, {});

    EXPECT_TRUE(ExitedWell(first.Wait()));
    EXPECT_TRUE(ExitedWell(second.Wait()));
    std::vector<std::string> expected{"gate", firstReady.filename().string(),
                                      secondReady.filename().string()};
    for (const fs::path& source : sources) {
        const fs::path output = Files() / ("Reverse-" + source.filename().string());
        EXPECT_TRUE(IsReversalOf(source, output)) << output;
        expected.push_back(source.filename().string());
        expected.push_back(output.filename().string());
    }
    EXPECT_EQ(Leftovers(Files(), expected), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Writing, TwoRunsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HiddenName" : "Unnamed"; });

}  // namespace
}  // namespace enginetest
