// The batch run of zintaro-cli: every file's output decided up front, then the
// files reversed by a few workers at once, each with an engine of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reverse/ReverseEngine.h"

namespace cli {

// One FILE of the command line and where its result goes.
struct BatchFile {
    std::string name;                    // as given, for messages; "-" for standard input
    std::filesystem::path source;        // what the engine opens
    std::filesystem::path outputFolder;  // where the engine writes
    std::filesystem::path output;        // the final file; empty for standard output
    bool toStandardOutput = false;       // the result is copied to standard output once complete
    std::string refusal;                 // not empty: fails with this reason without being opened
};

// Decides every file's output before anything runs. A file fails at once when
// it does not exist, when its output would replace another FILE of the run,
// or when an earlier FILE has the same output; so which files fail never
// depends on timing or on how many run at once. "-" goes to standard output
// (its source is filled in once standard input is spooled).
std::vector<BatchFile> PlanBatch(const std::vector<std::string>& names,
                                 const std::optional<std::filesystem::path>& outputDir,
                                 reverse::FrameOrder order);

enum class FileStatus { Done, Failed, Stopped, PipeClosed };

struct FileOutcome {
    FileStatus status = FileStatus::Stopped;
    std::string reason;        // why it failed
    std::uint32_t frames = 0;  // source frames
};

// Told what the workers do; called from their threads, possibly at once.
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    virtual void FileStarted(std::size_t index) = 0;
    virtual void FramesDone(std::size_t index, std::uint32_t done, std::uint32_t total) = 0;
    virtual void FileFinished(std::size_t index, const FileOutcome& outcome) = 0;
};

struct BatchSettings {
    reverse::FrameOrder order = reverse::FrameOrder::Reversed;
    unsigned jobs = 1;  // files at once
    reverse::FileLimits limits;  // each file's
};

// Reverses the files with up to settings.jobs workers and returns each one's
// outcome, in the files' order. While it waits, the calling thread runs tick
// about every tickInterval. Setting stop (from any thread or a signal handler)
// stops the files in hand between two frames and starts no more; a closed
// standard output sets it too.
std::vector<FileOutcome> RunBatch(const std::vector<BatchFile>& files, const BatchSettings& settings,
                                  BatchObserver& observer, std::atomic<bool>& stop,
                                  const std::function<void()>& tick = {},
                                  std::chrono::milliseconds tickInterval = std::chrono::milliseconds(100));

// Cores of the machine, at least 1.
unsigned CoreCount();

}  // namespace cli
