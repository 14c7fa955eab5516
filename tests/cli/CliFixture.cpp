/*
 * Generates GIF sources, writes them into the test's files folder, and points a child at that
 * folder and a separate temporary one, so leftovers in each can be checked apart.
 */
#include "CliFixture.h"

#include <utility>

namespace clitest {

namespace fs = std::filesystem;

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

testsupport::GifRecipe BusyGif(int frames) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 160;
    gifRecipe.height = 160;
    // The odd factor keeps all 256 colours distinct after the mask, which first cuts at i = 254
    // (0x10100F2 becomes 0x0100F2).
    for (std::uint32_t i = 0; i < 256; ++i) gifRecipe.globalPalette.push_back(i * 0x010307u & 0xFFFFFFu);
    std::uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        testsupport::FrameRecipe frame = testsupport::SolidFrame(160, 160, 0, 4);
        for (std::uint8_t& index : frame.indices) {
            // The seed runs on from frame to frame, so frames differ, yet each call gives the same
            // pixels.
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        gifRecipe.frames.push_back(std::move(frame));
    }
    return gifRecipe;
}

bool ReadErrorUntilGuard(Child& child, const std::function<bool(const std::string&)>& until) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    bool held = false;
    child.ReadErrorUntil(
        [&](const std::string& err) {
            held = until(err);
            // Also true once the guard has passed, to end the read; held alone tells the two
            // apart.
            return held || std::chrono::steady_clock::now() > giveUp;
        },
        5);
    return held;
}

fs::path CliTest::Write(const std::string& name, const testsupport::GifRecipe& gifRecipe) {
    const fs::path path = Files() / name;
    // The name may include subfolders.
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, testsupport::BuildGif(gifRecipe));
    return path;
}

ChildOptions CliTest::Options() const {
    ChildOptions options;
    options.env["TMPDIR"] = temp_.Path().string();
    options.folder = files_.Path();
    return options;
}

}  // namespace clitest
