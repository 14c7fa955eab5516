#include "BatchRun.h"


#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ShownName.h"
#include "StdStreams.h"
#include "StopSignals.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/files/PlatformConsole.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/format/FileFormat.h"
#include "reverse/OutputNotes.h"
#include "reverse/OutputPlan.h"
#include "reverse/ReverseHost.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Passes the engine's progress to the observer and the stop flag to the engine.
class WorkerHost : public reverse::ReverseHost {
public:
    WorkerHost(reverse::ReverseEngine& engine, BatchObserver& observer, std::atomic<bool>& stop)
        : engine_(engine), observer_(observer), stop_(stop) {}

    void SetFile(std::size_t index) { index_ = index; }

    void FramesStarted(std::uint32_t total) override { observer_.FramesDone(index_, 0, total); }
    void FrameDone(std::uint32_t done, std::uint32_t total) override { observer_.FramesDone(index_, done, total); }

    void ProcessMessages() override {
        if (stop_.load(std::memory_order_relaxed)) engine_.SetCancelled(true);
    }

private:
    reverse::ReverseEngine& engine_;
    BatchObserver& observer_;
    std::atomic<bool>& stop_;
    std::size_t index_ = 0;
};

// The file's limits: its time limit is what its reading left of it.
reverse::FileLimits LimitsFor(const BatchFile& file, const BatchSettings& settings) {
    reverse::FileLimits limits = settings.limits;
    // A stop ends the run within moments, even while an output is finished.
    limits.cancelStopsFinish = true;
    if (limits.maxTime && file.readTime.count() > 0)
        limits.maxTime = std::max(*limits.maxTime - file.readTime, std::chrono::nanoseconds(1));
    return limits;
}

// Why the source is refused by its size before it is read, or empty.
std::string InputRefusal(const BatchFile& file, const BatchSettings& settings) {
    if (!settings.input.maxBytes) return {};
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file.source, error);
    // What cannot be measured is left to the engine, which says why.
    if (error || size <= *settings.input.maxBytes) return {};
    return imaging::Describe(
        imaging::Error(imaging::ErrorCode::InputLimitPassed).Detail(settings.input.maxBytesShownAs));
}

// The reason of a failure as the command line words it: it reads three
// formats, so content of none is said as such (the engine's GIF road calls it
// "not a GIF file", as the window says), and the line names the file already.
std::string FailureReason(const reverse::ReverseResult& result, const BatchFile& file) {
    if (!result.error) return {};
    imaging::Error error = *result.error;
    if (error.code == imaging::ErrorCode::NotGif) {
        std::error_code unknown;
        const bool empty = fs::file_size(file.source, unknown) == 0 && !unknown;
        return imaging::Describe(
            imaging::Error(empty ? imaging::ErrorCode::EmptyFile : imaging::ErrorCode::NotAnimation));
    }
    if (error.code == imaging::ErrorCode::ReadFailed && error.path == file.source) {
        if (error.cause) return imaging::Describe(*error.cause, ShownPath);
        error.path.clear();
    }
    // The paths in the reason are shown as the file's own name is.
    std::string reason = imaging::Describe(error, ShownPath);
    // The window's box says the same without the option.
    if (error.code == imaging::ErrorCode::MemoryLimitPassed) reason += "; see --max-memory";
    return reason;
}

FileOutcome Reverse(reverse::ReverseEngine& engine, WorkerHost& host, const BatchFile& file,
                    const BatchSettings& settings, std::atomic<bool>& stop) {
    const reverse::FrameOrder order = settings.order;
    FileOutcome outcome;
    outcome.started = true;
    if (!file.refusal.empty()) {
        outcome.status = file.skipped ? FileStatus::Skipped : FileStatus::Failed;
        outcome.reason = file.refusal;
        return outcome;
    }
    if (std::string refusal = InputRefusal(file, settings); !refusal.empty()) {
        outcome.status = FileStatus::Failed;
        outcome.reason = std::move(refusal);
        return outcome;
    }
    engine.SetLimits(LimitsFor(file, settings));
    engine.SetCancelled(stop.load());
    const reverse::ReverseResult result =
        engine.ReverseFile(host, file.source, file.outputFolder, order, file.namedAfter, settings.writing);
    const std::optional<imaging::AnimationFormat> format = result.format;
    outcome.frames = engine.Frames();
    outcome.outputFrames = result.frames;
    outcome.damage = result.damage;
    switch (result.outcome) {
        case reverse::ReverseOutcome::Failed:
            outcome.status = FileStatus::Failed;
            outcome.reason = FailureReason(result, file);
            if (result.damage) outcome.reason = "damaged (" + DamageText(*result.damage) + ")";
            break;
        case reverse::ReverseOutcome::Cancelled:
            // A stop part-way through: the engine wrote nothing.
            outcome.status = FileStatus::Stopped;
            break;
        case reverse::ReverseOutcome::Written:
            outcome.status = FileStatus::Done;
            outcome.notes =
                reverse::OutputNotes(result, file.source, file.namedAfter.empty() ? file.source : file.namedAfter,
                                     settings.writing.quality.has_value());
            outcome.blankGif = format == imaging::AnimationFormat::Gif && engine.SourceWithoutImage();
            if (file.toStandardOutput) {
                const CopyResult copied = CopyToStandardOutput(result.output, stop, outcome.reason);
                std::error_code ignored;
                fs::remove(result.output, ignored);
                outcome.status = copied == CopyResult::Done         ? FileStatus::Done
                                 : copied == CopyResult::PipeClosed ? FileStatus::PipeClosed
                                 : copied == CopyResult::Stopped    ? FileStatus::Stopped
                                                                    : FileStatus::Failed;
            }
            break;
    }
    return outcome;
}

// The workers' shared state: the next file to hand out, the workers still
// running and every file's outcome, under one mutex.
class BatchWorkers {
public:
    BatchWorkers(const std::vector<BatchFile>& files, const BatchSettings& settings, BatchObserver& observer,
                 std::atomic<bool>& stop, unsigned workers)
        : files_(files),
          settings_(settings),
          observer_(observer),
          stop_(stop),
          outcomes_(files.size()),
          running_(workers) {
        ShareCores(workers);
    }

    // One worker, with an engine of its own: reverses the files it takes
    // until none are left.
    void Work() {
        reverse::ReverseEngine engine;
        const reverse::ReverseEngine::FolderScope folders(engine);
        engine.SetFrameSpan(settings_.span, settings_.spanShownAs);
        WorkerHost host(engine, observer_, stop_);
        for (std::optional<std::size_t> index = Take(); index; index = Take()) {
            if (stop_.load()) continue;  // left as Stopped
            host.SetFile(*index);
            observer_.FileStarted(*index);
            FileOutcome outcome = Reverse(engine, host, files_[*index], settings_, stop_);
            if (outcome.status == FileStatus::PipeClosed) stop_.store(true);
            observer_.FileFinished(*index, outcome);
            std::lock_guard<std::mutex> lock(mutex_);
            outcomes_[*index] = std::move(outcome);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ShareCores(running_);
        finished_.notify_all();
    }

    // The one worker, on the calling thread, when no thread could be started.
    void WorkHere() {
        running_ = 1;
        Work();
    }

    // A worker whose thread could not be started.
    void NotStarted() {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ShareCores(running_);
    }

    // Waits for every worker to end, running tick about every interval.
    void WaitTicking(const std::function<void()>& tick, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_.wait_for(lock, interval, [&] { return running_ == 0; })) {
            if (!tick) continue;
            lock.unlock();
            tick();
            lock.lock();
        }
    }

    std::vector<FileOutcome> TakeOutcomes() { return std::move(outcomes_); }

private:
    // The next file no worker has taken; nullopt when none is left.
    std::optional<std::size_t> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ == files_.size()) return std::nullopt;
        return next_++;
    }

    // The workers take the cores; the imaging code's own threads get what is
    // left. A worker that runs out of files hands its core back, so the last
    // files of a run (often the longest) get the writer's second thread again.
    void ShareCores(unsigned busyWorkers) const {
        imaging::SetHelperThreadLimit(cores_ > busyWorkers ? cores_ - busyWorkers : 0);
    }

    const std::vector<BatchFile>& files_;
    const BatchSettings& settings_;
    BatchObserver& observer_;
    std::atomic<bool>& stop_;
    const unsigned cores_ = CoreCount();
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<FileOutcome> outcomes_;
    std::size_t next_ = 0;
    unsigned running_;
};

}  // namespace

unsigned CoreCount() { return imaging::ProcessorCount(); }

std::vector<BatchFile> PlanBatch(const std::vector<std::string>& names,
                                 const std::optional<fs::path>& outputDir, reverse::FrameOrder order,
                                 reverse::PlanSettings settings) {
    std::vector<BatchFile> files(names.size());
    std::vector<fs::path> sources;
    std::vector<std::size_t> planned;  // the files that are sources of the run, in order
    for (std::size_t i = 0; i < names.size(); ++i) {
        files[i].name = names[i];
        if (names[i] == "-") {
            files[i].toStandardOutput = true;
            continue;
        }
        sources.push_back(imaging::PathFromUtf8(names[i]));
        planned.push_back(i);
    }
    const std::vector<reverse::PlannedFile> plan = reverse::PlanRun(sources, outputDir, order, settings);
    for (std::size_t k = 0; k < plan.size(); ++k) {
        BatchFile& file = files[planned[k]];
        file.source = plan[k].source;
        file.outputFolder = plan[k].outputFolder;
        file.output = plan[k].output;
        file.fromPipe = plan[k].fromPipe;
        file.refusal = plan[k].RefusalReason();
        std::error_code unknown;
        // A folder is said to be one, as gzip says it.
        if (plan[k].refusal == reverse::Refusal::NotRegularFile && fs::is_directory(file.source, unknown))
            file.refusal = "is a directory";
        // Beside a pipe (in /dev/fd) no file can be made.
        if (plan[k].refusal == reverse::Refusal::OutputFolderUnusable && file.fromPipe)
            file.refusal += " (give -d DIR for the output of a pipe)";
        file.skipped = plan[k].refusal && reverse::IsSkip(*plan[k].refusal);
    }
    return files;
}

std::vector<FileOutcome> RunBatch(const std::vector<BatchFile>& files, const BatchSettings& settings,
                                  BatchObserver& observer, std::atomic<bool>& stop,
                                  const std::function<void()>& tick, std::chrono::milliseconds tickInterval) {
    const auto workers = static_cast<unsigned>(
        std::min<std::size_t>(std::max(1u, settings.jobs), std::max<std::size_t>(files.size(), 1)));
    BatchWorkers batch(files, settings, observer, stop, workers);
    std::vector<std::thread> threads;
    {
        // Signals go to the calling thread, so the workers' system calls never see EINTR.
        StopSignalsBlocked blocked;
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads.emplace_back([&batch] { batch.Work(); });
            } catch (const std::system_error&) {
                batch.NotStarted();  // the others share the files
            }
        }
    }
    if (threads.empty()) {
        // Not even one thread to be had: the caller does the work itself.
        batch.WorkHere();
    } else {
        batch.WaitTicking(tick, tickInterval);
    }
    for (std::thread& thread : threads) thread.join();
    return batch.TakeOutcomes();
}

}  // namespace cli
