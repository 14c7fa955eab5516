// zintaro-bench: runs the window's reversal path (ReverseEngine::ReverseGIF)
// headless over files, to measure its speed, memory and exactness from outside.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"
#include "reverse/RunTexts.h"

namespace {

// No window: progress lines are dropped, there are no pending messages, and
// nothing ever cancels.
class SilentHost : public reverse::ReverseHost {
public:
    void SetFrameProgress(const std::string&) override {}
    void ProcessMessages() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zintaro-bench OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    const std::filesystem::path outputFolder = argv[1];
    reverse::ReverseEngine engine;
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
        const auto start = std::chrono::steady_clock::now();
        const reverse::ReverseResult result = engine.ReverseGIF(host, source, outputFolder);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        totalMs += ms;
        totalFrames += engine.Frames();
        if (result) {
            std::printf("%s\t%u\t%.0f\tok\n", name.c_str(), static_cast<unsigned>(engine.Frames()), ms);
        } else {
            ++failed;
            std::printf("%s\t%u\t%.0f\tfailed: %s\n", name.c_str(), static_cast<unsigned>(engine.Frames()),
                        ms, result.reason.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("total\t%d files\t%llu frames\t%.0f ms\t%d ok\t%d failed\n", argc - 2,
                static_cast<unsigned long long>(totalFrames), totalMs, argc - 2 - failed, failed);
    return failed == 0 ? 0 : 1;
}
