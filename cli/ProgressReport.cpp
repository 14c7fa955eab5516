#include "ProgressReport.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ShownName.h"
#include "imaging/files/PlatformConsole.h"

namespace cli {
namespace {

// The fewest cells a bar is drawn with; narrower, it goes.
constexpr std::size_t kMinBarCells = 5;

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

std::string Files(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// "3/21 files, 1 failed" while the run goes on; at its end every file in one
// of the counts: "21 files done", "200 files: 50 done, 2 stopped, 148 not started".
std::string Counts(const BarState& state) {
    const std::size_t finished = state.done + state.failed + state.skipped + state.stopped;
    std::string text;
    if (!state.final) {
        text = std::to_string(finished) + "/" + Files(state.files);
    } else if (state.done == state.files) {
        return Files(state.files) + " done";
    } else {
        text = Files(state.files) + ": " + std::to_string(state.done) + " done";
    }
    if (state.failed > 0) text += ", " + std::to_string(state.failed) + " failed";
    if (state.skipped > 0) text += ", " + std::to_string(state.skipped) + " skipped";
    if (state.stopped > 0) text += ", " + std::to_string(state.stopped) + " stopped";
    if (state.final && finished < state.files)
        text += ", " + std::to_string(state.files - finished) + " not started";
    return text;
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        if (!text.empty()) text += ", ";
        text += piece;
    }
    return text;
}

// The line the non-terminal report prints for a file done: "wave.gif ->
// Reverse-wave.gif (24 frames)", a boomerang with both counts ("(24 frames -> 46)").
// A GIF without any image says so: "(1 frame)" would read as a picture.
std::string DoneLine(const BatchFile& file, const FileOutcome& outcome, reverse::FrameOrder order) {
    std::string line =
        ShownName(file.name) + " -> " + (file.toStandardOutput ? "standard output" : ShownPath(file.output));
    if (outcome.blankGif) return line + " (no image: one empty frame)\n";
    line += " (" + std::to_string(outcome.frames) + (outcome.frames == 1 ? " frame" : " frames");
    if (order == reverse::FrameOrder::Boomerang || outcome.outputFrames != outcome.frames)
        line += " -> " + std::to_string(outcome.outputFrames);
    return line + ")\n";
}

}  // namespace

ProgressReport::ProgressReport(const std::vector<BatchFile>& files, ReportStyle style, std::FILE* out,
                               std::function<int()> columns, std::function<bool()> resized,
                               reverse::FrameOrder order)
    : files_(files),
      style_(style),
      out_(out),
      columns_(std::move(columns)),
      resized_(std::move(resized)),
      order_(order),
      inHand_(files.size()) {}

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
    const BatchFile& file = files_[index];
    std::string line;
    switch (outcome.status) {
        case FileStatus::Done:
            ++done_;
            // On a terminal the bar says it, but for a single file, whose
            // output's name the bar would not tell, and with -v.
            if (style_ == ReportStyle::Lines || (style_ == ReportStyle::Bar && (files_.size() == 1 || verbose_)))
                line = DoneLine(file, outcome, order_);
            if (style_ != ReportStyle::Quiet)
                for (const std::string& note : outcome.notes)
                    line += "zintaro-cli: " + ShownName(file.name) + ": " + note + "\n";
            // Said out loud: the output is only what a viewer shows of the source.
            if (outcome.damage && style_ != ReportStyle::Quiet)
                line += "zintaro-cli: " + ShownName(file.name) + ": damaged (" + DamageText(*outcome.damage) +
                        "); reversed what a viewer shows\n";
            break;
        case FileStatus::Failed:
            ++failed_;
            line = "zintaro-cli: " + ShownName(file.name) + ": " + outcome.reason + "\n";
            break;
        case FileStatus::Skipped:
            ++skipped_;
            if (style_ != ReportStyle::Quiet)
                line = "zintaro-cli: " + ShownName(file.name) + ": " + outcome.reason +
                       " (-f reverses it too)\n";
            break;
        case FileStatus::Stopped:
        case FileStatus::PipeClosed:
            ++stopped_;
            break;
    }
    if (line.empty()) return;
    if (style_ == ReportStyle::Bar) ClearBar();
    imaging::WriteText(out_, line);
    if (style_ == ReportStyle::Bar) DrawBar();
    std::fflush(out_);
}

void ProgressReport::Tick() {
    if (style_ != ReportStyle::Bar) return;
    std::lock_guard<std::mutex> lock(mutex_);
    DrawBar();
    std::fflush(out_);
}

void ProgressReport::Finish(bool stopped) {
    if (style_ == ReportStyle::Lines && stopped) {
        std::lock_guard<std::mutex> lock(mutex_);
        imaging::WriteText(out_, "zintaro-cli: " + Counts(FileCounts(true)) + "\n");
        std::fflush(out_);
    }
    if (style_ != ReportStyle::Bar) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.size() == 1 && done_ == 1) {
        ClearBar();
    } else {
        DrawBar(true);
        std::fputc('\n', out_);
        barShown_ = false;
    }
    std::fflush(out_);
}

std::string ProgressReport::BarText(const BarState& state, std::size_t width) {
    // Files finished count whole, files in hand by their frames done; a
    // file stopped part-way got nowhere.
    const std::size_t finished = state.done + state.failed + state.skipped;
    const double fraction =
        state.files == 0
            ? 1.0
            : std::clamp((static_cast<double>(finished) + state.inHandFraction) / state.files, 0.0, 1.0);
    const std::string counts = Counts(state);
    std::string frames;
    std::string left;
    if (!state.final) {
        if (state.framesTotal > 0)
            frames = "frames " + std::to_string(state.framesDone) + "/" + std::to_string(state.framesTotal);
        // A guess only once there is something to go by.
        if (fraction >= 1)
            left = Clock(0) + " left";  // the last outputs being saved
        else if (fraction > 0 && state.elapsedSeconds >= 1.0)
            left = Clock(state.elapsedSeconds * (1 - fraction) / fraction) + " left";
        else
            left = "--:-- left";
    }
    const std::string elapsed = Clock(state.elapsedSeconds) + " elapsed";

    // What goes first when the width runs short: the name, the frames, the
    // elapsed time; the bar shrinks to a few cells before it goes. On a wide
    // terminal the bar grows with it, leaving half the room to the name.
    const std::string full = Joined({counts, frames, elapsed, left});
    const std::vector<std::string> texts = {full, Joined({counts, elapsed, left}), Joined({counts, left})};
    for (const std::string& text : texts) {
        const std::size_t textWidth = DisplayWidth(text);
        if (textWidth + 3 + kMinBarCells > width) continue;
        const std::size_t spare = width - textWidth - 3;
        const std::size_t barWidth = std::max(std::min<std::size_t>(spare, 30), spare / 2);
        const auto filled = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(barWidth)));
        std::string line = "[";
        // Failed files are drawn as such, so a run with failures never
        // shows the bar of one that went well.
        std::size_t failedCells = 0;
        if (state.failed > 0 && filled > 0)
            failedCells =
                std::clamp<std::size_t>((state.failed * barWidth + state.files / 2) / state.files, 1, filled);
        line.append(filled - failedCells, '#');
        line.append(failedCells, 'x');
        line.append(barWidth - filled, '.');
        line += "] ";
        line += text;
        if (!state.name.empty() && DisplayWidth(line) + 2 + DisplayWidth(state.name) <= width)
            line += "  " + state.name;
        return line;
    }
    for (const std::string& text : texts)
        if (DisplayWidth(text) <= width) return text;
    // A very narrow terminal: the counts and the time left, cut to fit.
    return std::string(FitWidth(texts.back(), width));
}

std::size_t ProgressReport::Columns() const {
    const int columns = columns_ ? columns_() : 0;
    return static_cast<std::size_t>(columns > 1 ? columns : 80);
}

BarState ProgressReport::FileCounts(bool final) const {
    BarState state;
    state.files = files_.size();
    state.done = done_;
    state.failed = failed_;
    state.skipped = skipped_;
    state.stopped = stopped_;
    state.final = final;
    return state;
}

void ProgressReport::DrawBar(bool final) {
    BarState state = FileCounts(final);
    std::size_t active = 0;
    for (std::size_t i = 0; i < inHand_.size(); ++i) {
        const InHand& file = inHand_[i];
        if (!file.active) continue;
        if (++active == 1) state.name = ShownName(files_[i].name);
        state.framesDone += file.done;
        state.framesTotal += file.total;
        if (file.total > 0) state.inHandFraction += static_cast<double>(file.done) / file.total;
    }
    if (active != 1 || final) state.name.clear();
    state.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The width is read at every redraw; one column short of it, so the
    // cursor never wraps to a new line.
    const std::size_t columns = Columns();
    const std::string text = BarText(state, columns - 1);
    std::string drawn = "\r";
    // A terminal made narrower rewraps the bar drawn for the old width over
    // several rows, the cursor on the last: those rows are cleared first.
    if (resized_ && resized_() && barShown_ && barWidth_ > columns) {
        const std::size_t rows = (barWidth_ + columns - 1) / columns;
        drawn += "\033[" + std::to_string(rows - 1) + "A\033[J";
    }
    drawn += text + "\033[K";
    imaging::WriteText(out_, drawn);
    barShown_ = true;
    barWidth_ = DisplayWidth(text);
}

void ProgressReport::ClearBar() {
    if (!barShown_) return;
    imaging::WriteText(out_, "\r\033[K");
    barShown_ = false;
}

}  // namespace cli
