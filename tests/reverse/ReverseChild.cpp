// zintaro_reverse_child OUTPUT_FOLDER FILE...: reverses the files one after the
// other in a process of its own, for the tests that kill a run part-way or run
// two at once. Test points named in the environment stop it:
//   ZINTARO_CHILD_KILL_AT=point[@n]   SIGKILL at the n-th time point is reached
//   ZINTARO_CHILD_PAUSE_AT=point[@n]  there, create GATE.<pid> and wait until GATE exists
//   ZINTARO_CHILD_GATE=GATE
//   ZINTARO_CHILD_NAMED=1             write the output under a hidden name (no unnamed files)
// Exits 0 when every file was reversed, 1 otherwise (reasons on stderr).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "imaging/files/PlatformFiles.h"
#include "imaging/base/TestPoint.h"
#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"

namespace {

class SilentHost : public reverse::ReverseHost {
public:
    void FramesStarted(std::uint32_t) override {}
    void FrameDone(std::uint32_t, std::uint32_t) override {}
    void ProcessMessages() override {}
};

// "point@n" from the environment: the point's name and the how-manyth time counts.
struct Trigger {
    std::string point;
    int at = 1;
    int seen = 0;
    bool Reached(const char* name) { return !point.empty() && point == name && ++seen == at; }
};

Trigger ReadTrigger(const char* variable) {
    Trigger trigger;
    if (const char* value = std::getenv(variable)) {
        trigger.point = value;
        if (const auto at = trigger.point.find('@'); at != std::string::npos) {
            trigger.at = std::atoi(trigger.point.c_str() + at + 1);
            trigger.point.resize(at);
        }
    }
    return trigger;
}

Trigger killAt;
Trigger pauseAt;

void Pause() {
    const char* gate = std::getenv("ZINTARO_CHILD_GATE");
    if (gate == nullptr) std::abort();
    const std::string ready = std::string(gate) + "." + std::to_string(::getpid());
    if (std::FILE* file = std::fopen(ready.c_str(), "w")) std::fclose(file);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(gate)) {
        if (std::chrono::steady_clock::now() > give_up) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AtPoint(const char* name) {
    if (killAt.Reached(name)) ::raise(SIGKILL);
    if (pauseAt.Reached(name)) Pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zintaro_reverse_child OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    killAt = ReadTrigger("ZINTARO_CHILD_KILL_AT");
    pauseAt = ReadTrigger("ZINTARO_CHILD_PAUSE_AT");
    if (const char* named = std::getenv("ZINTARO_CHILD_NAMED"); named && std::strcmp(named, "1") == 0)
        imaging::AllowUnnamedFiles(false);
    imaging::SetTestPointHandler(AtPoint);

    reverse::ReverseEngine engine;
    SilentHost host;
    int failed = 0;
    for (int arg = 2; arg < argc; ++arg) {
        const reverse::ReverseResult result = engine.ReverseGIF(host, argv[arg], argv[1]);
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", argv[arg], result.Reason().c_str());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
