// What zintaro-cli tells on standard error while it works: a progress bar
// redrawn in place on a terminal, one line per finished file otherwise, and
// one line per failed file always.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "BatchRun.h"

namespace cli {

enum class ReportStyle {
    Bar,    // a terminal: the bar, and errors above it
    Lines,  // not a terminal: "NAME -> OUTPUT (N frames)" per finished file
    Quiet,  // errors only
};

class ProgressReport : public BatchObserver {
public:
    // columns: the terminal's width for the bar; 0 when unknown.
    ProgressReport(const std::vector<BatchFile>& files, ReportStyle style, std::FILE* out, int columns);

    void FileStarted(std::size_t index) override;
    void FramesDone(std::size_t index, std::uint32_t done, std::uint32_t total) override;
    void FileFinished(std::size_t index, const FileOutcome& outcome) override;

    // Redraws the bar (from the waiting thread, a few times a second).
    void Tick();
    // The bar's last state, and the line ended.
    void Finish();

    // The bar's text for these counts, without the terminal's control codes.
    static std::string BarText(std::size_t filesDone, std::size_t fileCount, std::uint64_t framesDone,
                               std::uint64_t framesTotal, double inHandFraction, double elapsedSeconds,
                               std::size_t width);

private:
    struct InHand {
        bool active = false;
        std::uint32_t done = 0;
        std::uint32_t total = 0;
    };
    void DrawBar();   // mutex_ held
    void ClearBar();  // mutex_ held

    const std::vector<BatchFile>& files_;
    const ReportStyle style_;
    std::FILE* const out_;
    const int columns_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::vector<InHand> inHand_;
    std::size_t finished_ = 0;
    bool barShown_ = false;
};

}  // namespace cli
