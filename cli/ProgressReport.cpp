#include "ProgressReport.h"

#include <algorithm>
#include <cmath>

#include "ShownName.h"

namespace cli {
namespace {

// "0:07", "12:30", "1:02:03"
std::string Clock(double seconds) {
    const auto total = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

}  // namespace

ProgressReport::ProgressReport(const std::vector<BatchFile>& files, ReportStyle style, std::FILE* out,
                               int columns)
    : files_(files), style_(style), out_(out), columns_(columns), inHand_(files.size()) {}

void ProgressReport::FileStarted(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    inHand_[index] = InHand{true, 0, 0};
}

void ProgressReport::FramesDone(std::size_t index, std::uint32_t done, std::uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    inHand_[index].done = done;
    inHand_[index].total = total;
}

void ProgressReport::FileFinished(std::size_t index, const FileOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    inHand_[index].active = false;
    ++finished_;
    const BatchFile& file = files_[index];
    std::string line;
    if (outcome.status == FileStatus::Failed) {
        line = "zintaro-cli: " + ShownName(file.name) + ": " + outcome.reason + "\n";
    } else if (outcome.status == FileStatus::Skipped && style_ != ReportStyle::Quiet) {
        line = "zintaro-cli: " + ShownName(file.name) + ": " + outcome.reason + " (-f reverses it too)\n";
    } else if (outcome.status == FileStatus::Done && style_ == ReportStyle::Lines) {
        line = ShownName(file.name) + " -> " +
               (file.toStandardOutput ? "standard output" : ShownPath(file.output)) + " (" +
               std::to_string(outcome.frames) + (outcome.frames == 1 ? " frame)\n" : " frames)\n");
    }
    if (line.empty()) return;
    if (style_ == ReportStyle::Bar) ClearBar();
    std::fputs(line.c_str(), out_);
    if (style_ == ReportStyle::Bar) DrawBar();
    std::fflush(out_);
}

void ProgressReport::Tick() {
    if (style_ != ReportStyle::Bar) return;
    std::lock_guard<std::mutex> lock(mutex_);
    DrawBar();
    std::fflush(out_);
}

void ProgressReport::Finish() {
    if (style_ != ReportStyle::Bar) return;
    std::lock_guard<std::mutex> lock(mutex_);
    DrawBar();
    std::fputc('\n', out_);
    barShown_ = false;
    std::fflush(out_);
}

std::string ProgressReport::BarText(std::size_t filesDone, std::size_t fileCount, std::uint64_t framesDone,
                                    std::uint64_t framesTotal, double inHandFraction, double elapsedSeconds,
                                    std::size_t width) {
    // Files finished count whole, files in hand by their frames done.
    const double fraction =
        fileCount == 0 ? 1.0
                       : std::clamp((static_cast<double>(filesDone) + inHandFraction) / fileCount, 0.0, 1.0);
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // a literal joined to a temporary string.
    std::string counts = " ";
    counts += std::to_string(filesDone);
    counts += '/';
    counts += std::to_string(fileCount);
    counts += " files";
    if (framesTotal > 0) {
        counts += ", frames ";
        counts += std::to_string(framesDone);
        counts += '/';
        counts += std::to_string(framesTotal);
    }
    counts += ", ";
    counts += Clock(elapsedSeconds);
    counts += " elapsed";
    // A guess only once there is something to go by.
    if (fraction > 0 && fraction < 1 && elapsedSeconds >= 1.0) {
        counts += ", ";
        counts += Clock(elapsedSeconds * (1 - fraction) / fraction);
        counts += " left";
    } else if (fraction < 1)
        counts += ", --:-- left";
    const std::size_t room = width > counts.size() + 2 ? width - counts.size() - 2 : 0;
    const std::size_t barWidth = std::min<std::size_t>(30, room);
    // A narrow terminal gets the counts alone, cut to fit.
    if (barWidth < 10) return counts.substr(1, width);
    const auto filled = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(barWidth)));
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(barWidth - filled, '.');
    bar += ']';
    bar += counts;
    return bar;
}

void ProgressReport::DrawBar() {
    std::uint64_t framesDone = 0;
    std::uint64_t framesTotal = 0;
    double inHandFraction = 0;
    for (const InHand& file : inHand_) {
        if (!file.active) continue;
        framesDone += file.done;
        framesTotal += file.total;
        if (file.total > 0) inHandFraction += static_cast<double>(file.done) / file.total;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // One column short of the width, so the cursor never wraps to a new line.
    const std::size_t width = static_cast<std::size_t>(columns_ > 1 ? columns_ : 80) - 1;
    const std::string text =
        BarText(finished_, files_.size(), framesDone, framesTotal, inHandFraction, elapsed, width);
    std::fputs(("\r" + text + "\033[K").c_str(), out_);
    barShown_ = true;
}

void ProgressReport::ClearBar() {
    if (!barShown_) return;
    std::fputs("\r\033[K", out_);
    barShown_ = false;
}

}  // namespace cli
