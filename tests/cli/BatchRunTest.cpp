// The batch run inside the process: how the workers share the machine with the
// imaging code's own helper threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/BatchRun.h"
#include "imaging/base/HelperThreads.h"
#include "support/TestSupport.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

testsupport::GifRecipe FramesGif(int frames) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 8;
    gifRecipe.height = 8;
    gifRecipe.globalPalette = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00};
    for (int f = 0; f < frames; ++f)
        gifRecipe.frames.push_back(testsupport::SolidFrame(8, 8, static_cast<std::uint8_t>(f % 4), 3));
    return gifRecipe;
}

// Records the helper-thread limit the long file sees once the short file's
// worker has run out of files. The long file waits on its first frame until
// then, so the order never depends on timing.
class LimitObserver : public cli::BatchObserver {
public:
    explicit LimitObserver(unsigned wanted) : wanted_(wanted) {}

    void FileStarted(std::size_t) override {}
    void FramesDone(std::size_t index, std::uint32_t done, std::uint32_t) override {
        if (index != 1 || done != 1) return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return shortDone_; });
        // The worker that finished the short file leaves right after saying so.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (imaging::HelperThreadLimit() != wanted_ && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        seen_ = imaging::HelperThreadLimit();
    }
    void FileFinished(std::size_t index, const cli::FileOutcome&) override {
        if (index != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        shortDone_ = true;
        changed_.notify_all();
    }
    unsigned seen() const { return seen_; }

private:
    unsigned wanted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shortDone_ = false;
    unsigned seen_ = 0;
};

TEST(BatchRunTest, WorkerOutOfFilesHandsItsCoreBackToTheImagingCode) {
    testsupport::TempDir folder;
    const fs::path shortFile = folder / "short.gif";
    const fs::path longFile = folder / "long.gif";
    testsupport::WriteFile(shortFile, testsupport::BuildGif(FramesGif(1)));
    testsupport::WriteFile(longFile, testsupport::BuildGif(FramesGif(6)));
    fs::create_directories(folder / "out");
    const std::vector<cli::BatchFile> files =
        cli::PlanBatch({shortFile.string(), longFile.string()}, folder / "out", reverse::FrameOrder::Reversed);

    const unsigned cores = cli::CoreCount();
    const unsigned before = imaging::HelperThreadLimit();
    // Two workers at first; one once the short file's worker has left.
    LimitObserver observer(cores > 1 ? cores - 1 : 0);
    std::atomic<bool> stop{false};
    cli::BatchSettings settings;
    settings.jobs = 2;
    const std::vector<cli::FileOutcome> outcomes = cli::RunBatch(files, settings, observer, stop);

    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, cli::FileStatus::Done) << outcomes[0].reason;
    EXPECT_EQ(outcomes[1].status, cli::FileStatus::Done) << outcomes[1].reason;
    EXPECT_EQ(observer.seen(), cores > 1 ? cores - 1 : 0);
    // Every core is the imaging code's again once the run is over.
    EXPECT_EQ(imaging::HelperThreadLimit(), cores);
    imaging::SetHelperThreadLimit(before);
}

class NoObserver : public cli::BatchObserver {
public:
    void FileStarted(std::size_t) override {}
    void FramesDone(std::size_t, std::uint32_t, std::uint32_t) override {}
    void FileFinished(std::size_t, const cli::FileOutcome&) override {}
};

// The time a pipe took to be read is part of its file's time limit: a file
// whose reading used all but a nanosecond of it fails, the same file read
// in no time is reversed, and so is one whose reading left most of the limit.
TEST(BatchRunTest, ReadingAPipeCountsAgainstItsTimeLimit) {
    using std::chrono::nanoseconds;
    testsupport::TempDir folder;
    const std::vector<std::string> names{(folder / "a.gif").string(), (folder / "b.gif").string(),
                                         (folder / "c.gif").string()};
    for (const std::string& name : names) testsupport::WriteFile(name, testsupport::BuildGif(FramesGif(3)));
    fs::create_directories(folder / "out");
    std::vector<cli::BatchFile> files = cli::PlanBatch(names, folder / "out", reverse::FrameOrder::Reversed);
    cli::BatchSettings settings;
    settings.limits.maxTime = std::chrono::seconds(600);
    settings.limits.maxTimeShownAs = "--max-time 10m";
    files[0].readTime = *settings.limits.maxTime - nanoseconds(1);
    files[2].readTime = std::chrono::seconds(1);
    NoObserver observer;
    std::atomic<bool> stop{false};

    const std::vector<cli::FileOutcome> outcomes = cli::RunBatch(files, settings, observer, stop);

    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].status, cli::FileStatus::Failed);
    EXPECT_EQ(outcomes[0].reason, "took longer than the time limit (--max-time 10m)");
    EXPECT_EQ(outcomes[1].status, cli::FileStatus::Done) << outcomes[1].reason;
    EXPECT_EQ(outcomes[2].status, cli::FileStatus::Done) << outcomes[2].reason;
}

}  // namespace
}  // namespace clitest
