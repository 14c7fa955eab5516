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

#include "InputLimits.h"
#include "reverse/OutputPlan.h"
#include "imaging/anim/Animation.h"
#include "reverse/ReverseEngine.h"
#include "reverse/RunTexts.h"

namespace cli {

// One FILE of the command line and where its result goes.
struct BatchFile {
    std::string name;                    // as given, for messages; "-" for standard input
    std::filesystem::path source;        // what the engine opens
    std::filesystem::path outputFolder;  // where the engine writes
    std::filesystem::path output;        // the final file; empty for standard output
    bool toStandardOutput = false;       // the result is copied to standard output once complete
    bool fromPipe = false;               // a named pipe: read to its end into source before the run
    std::filesystem::path namedAfter;    // the output's name comes from this, when source is a copy
    std::chrono::nanoseconds readTime{0};  // spent reading a pipe into source: part of its time limit
    std::string refusal;                 // not empty: fails (or is skipped) with this reason unopened
    bool skipped = false;                // the refusal leaves the file out on purpose: no failure
};

// Decides every file's output before anything runs, by the planner both
// programs share (reverse::PlanRun): which files fail or are skipped never
// depends on timing or on how many run at once. "-" goes to standard output
// (its source is filled in once standard input is spooled).
std::vector<BatchFile> PlanBatch(const std::vector<std::string>& names,
                                 const std::optional<std::filesystem::path>& outputDir,
                                 reverse::FrameOrder order, reverse::PlanSettings settings = {});

// Stopped: in hand when the run was stopped, or never started.
enum class FileStatus { Done, Failed, Skipped, Stopped, PipeClosed };

struct FileOutcome {
    FileStatus status = FileStatus::Stopped;
    bool started = false;            // a worker took it (a Stopped file may never have been)
    std::string reason;              // why it failed, or was skipped
    std::uint32_t frames = 0;        // source frames
    std::uint32_t outputFrames = 0;  // the output's frames, when Done
    std::optional<imaging::SourceDamage> damage;  // Done: read past as a viewer does; Failed: refused (--strict)
    bool blankGif = false;           // Done: a GIF without any image, reversed as one empty frame
    std::vector<std::string> notes;  // Done: what the output is that its user would not guess
};

// How a report words a source's damage ("image 7 ends early"): as the
// window's closing box does.
using reverse::DamageText;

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
    imaging::AnimationWriteSettings writing;  // how animated WebP is written
    InputLimits input;                        // each source's size
    std::optional<reverse::FrameSpan> span;   // the frames the order keeps to; none: all
    std::string spanShownAs;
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
