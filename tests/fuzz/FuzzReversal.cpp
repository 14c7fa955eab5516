// libFuzzer entry for the whole reversal: the input as a GIF file, reversed by
// the engine, the output checked by our decoder and by giflib (ReversalCheck).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzWorkDir.h"
#include "ReversalCheck.h"

namespace {

const std::filesystem::path& WorkDir() { return FuzzWorkDir("reversal"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine's temporary folder (temp.png, its private folders) lives in
    // this process's work folder, so parallel jobs never meet.
    std::filesystem::create_directories(WorkDir() / "tmp");
    std::filesystem::create_directories(WorkDir() / "out");
    ::setenv("TMPDIR", (WorkDir() / "tmp").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = WorkDir() / "input.gif";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ignored;
    std::filesystem::remove(WorkDir() / "out" / "Reverse-input.gif", ignored);
    const fuzzcheck::ReversalCheck check = fuzzcheck::CheckReversal(input, WorkDir() / "out");
    if (!check.problem.empty()) {
        std::fprintf(stderr, "reversal check failed: %s\n", check.problem.c_str());
        std::abort();
    }
    return 0;
}
