// What zintaro-cli tells on standard error while it works: a progress bar
// redrawn in place on a terminal, one line per finished file otherwise, and
// one line per failed file always.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BatchRun.h"

namespace cli {

enum class ReportStyle {
    Bar,    // a terminal: the bar, and errors above it
    Lines,  // not a terminal: "NAME -> OUTPUT (N frames)" per finished file, and a stop's counts
    Quiet,  // errors only
};

// What the bar shows at one moment.
struct BarState {
    std::size_t files = 0;  // of the run
    std::size_t done = 0;   // written
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t stopped = 0;       // in hand when the run was stopped
    std::uint64_t framesDone = 0;  // of the files in hand
    std::uint64_t framesTotal = 0;
    double inHandFraction = 0;  // the files in hand, each by its frames done
    double elapsedSeconds = 0;
    std::string name;    // the file in hand, as shown (escaped); empty for none or several
    bool final = false;  // the run is over: the counts add up to the files
};

class ProgressReport : public BatchObserver {
public:
    // columns: the terminal's width now, asked at every redraw (0 when
    // unknown); resized: true once after the terminal changed its size.
    ProgressReport(const std::vector<BatchFile>& files, ReportStyle style, std::FILE* out,
                   std::function<int()> columns = {}, std::function<bool()> resized = {},
                   reverse::FrameOrder order = reverse::FrameOrder::Reversed);

    void FileStarted(std::size_t index) override;
    void FramesDone(std::size_t index, std::uint32_t done, std::uint32_t total) override;
    void FileFinished(std::size_t index, const FileOutcome& outcome) override;

    // Lists every output as it is written, on a terminal too, above the bar.
    void SetVerbose(bool verbose) { verbose_ = verbose; }

    // Redraws the bar (from the waiting thread, a few times a second).
    void Tick();
    // The bar's last state with the counts that add up, and the line ended;
    // for one file done, its line says it all and the bar goes. stopped: the
    // run was stopped by a signal; without a bar the counts are said in a
    // line of their own ("zintaro-cli: 200 files: 50 done, 2 stopped, 148
    // not started"), unless quiet.
    void Finish(bool stopped = false);

    // The bar's text for a state, at most width columns wide, without the
    // terminal's control codes. The bar fills with the files done ('#') and
    // failed ('x') and the part of the files in hand done. What does not fit goes, least needed first:
    // the name, the bar, the frames, the elapsed time; the counts and the
    // time left stay as long as anything does.
    static std::string BarText(const BarState& state, std::size_t width);

private:
    struct InHand {
        bool active = false;
        std::uint32_t done = 0;
        std::uint32_t total = 0;
    };
    // The files' counts so far, nothing of the files in hand yet. mutex_ held.
    BarState FileCounts(bool final) const;
    void DrawBar(bool final = false);  // mutex_ held
    void ClearBar();                   // mutex_ held
    std::size_t Columns() const;

    const std::vector<BatchFile>& files_;
    const ReportStyle style_;
    std::FILE* const out_;
    const std::function<int()> columns_;
    const std::function<bool()> resized_;
    const reverse::FrameOrder order_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::vector<InHand> inHand_;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    std::size_t skipped_ = 0;
    std::size_t stopped_ = 0;
    bool verbose_ = false;
    bool barShown_ = false;
    std::size_t barWidth_ = 0;  // columns of the bar on the screen
};

}  // namespace cli
