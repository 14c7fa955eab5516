// zintaro-bench: runs the window's reversal path (ReverseEngine::ReverseGIF)
// headless over files, to measure its speed, memory and exactness from outside.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "imaging/base/HelperThreads.h"
#include "imaging/files/PlatformConsole.h"
#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"
#include "reverse/RunTexts.h"

namespace {

using Clock = std::chrono::steady_clock;

// No window: progress lines are dropped and nothing ever cancels. It times the
// longest stretch between two calls that would let a window handle its
// pending messages (the file's start and end count as such calls): how long
// the window would stand still at worst while this file is reversed.
class SilentHost : public reverse::ReverseHost {
public:
    void FramesStarted(std::uint32_t total) override { progress_ = std::to_string(total) + " frames counted"; }
    void FrameDone(std::uint32_t done, std::uint32_t total) override {
        progress_ = "frame " + std::to_string(done) + " of " + std::to_string(total);
    }
    void ProcessMessages() override { Mark(); }

    void Start() {
        last_ = Clock::now();
        longest_ = Clock::duration::zero();
        progress_ = "the start";
        lastProgress_ = progress_;
        longestAfter_.clear();
    }
    // The progress line shown when the longest stretch began.
    const std::string& LongestGapAfter() const { return longestAfter_; }
    // Ends the file; the longest stretch in milliseconds.
    double LongestGapMs() {
        Mark();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    void Mark() {
        const Clock::time_point now = Clock::now();
        if (now - last_ > longest_) {
            longest_ = now - last_;
            longestAfter_ = lastProgress_;
        }
        last_ = now;
        lastProgress_ = progress_;
    }

    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
    std::string progress_;
    std::string lastProgress_;  // shown when the stretch now running began
    std::string longestAfter_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zintaro-bench OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    const std::filesystem::path outputFolder = argv[1];
    // As many helpers as the processors it may run on (fewer under taskset).
    imaging::SetHelperThreadLimit(imaging::ProcessorCount());
    reverse::ReverseEngine engine;
    // One private folder for the whole run, as the window's run has.
    const reverse::ReverseEngine::FolderScope folders(engine);
    SilentHost host;
    int failed = 0;
    std::uint64_t totalFrames = 0;
    double totalMs = 0;
    for (int arg = 2; arg < argc; ++arg) {
        const std::filesystem::path source = argv[arg];
        const std::string name = reverse::PathText(source);
        // The list walk reverses only regular files; the same rule here keeps a
        // named pipe from blocking the measurement.
        std::error_code error;
        if (std::filesystem::status(source, error).type() != std::filesystem::file_type::regular) {
            std::printf("%s\t0\t0\tfailed: does not exist\n", name.c_str());
            ++failed;
            continue;
        }
        const auto start = Clock::now();
        host.Start();
        const reverse::ReverseResult result = engine.ReverseGIF(host, source, outputFolder);
        const double gapMs = host.LongestGapMs();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        totalMs += ms;
        totalFrames += engine.Frames();
        if (result) {
            std::printf("%s\t%u\t%.0f\tok\tlongest gap %.1f ms (after \"%s\")\n", name.c_str(),
                        static_cast<unsigned>(engine.Frames()), ms, gapMs, host.LongestGapAfter().c_str());
        } else {
            ++failed;
            std::printf("%s\t%u\t%.0f\tfailed: %s\tlongest gap %.1f ms\n", name.c_str(),
                        static_cast<unsigned>(engine.Frames()), ms, result.Reason().c_str(), gapMs);
        }
        std::fflush(stdout);
    }
    std::printf("total\t%d files\t%llu frames\t%.0f ms\t%d ok\t%d failed\n", argc - 2,
                static_cast<unsigned long long>(totalFrames), totalMs, argc - 2 - failed, failed);
    return failed == 0 ? 0 : 1;
}
