// An independent GIF reader: giflib reads the records, and frames are
// composed the way browsers compose them. The writer's tests and the
// engine's reversal check read every output through it as well as through
// our decoder, so a fault of one decoder cannot hide itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "imaging/base/Bitmap.h"

namespace testsupport {

struct ComposedGif {
    int width = 0;
    int height = 0;
    std::vector<imaging::Bitmap> frames;  // one composed canvas per image
    std::vector<int> delays;
    std::optional<std::uint16_t> loopCount;  // from the NETSCAPE2.0 extension
};

// Reads and composes the file: the canvas starts transparent (the background
// colour is ignored), disposal 2 clears to transparent, disposal 3 restores
// the canvas as it was before the frame. Throws std::runtime_error when giflib
// cannot read the file.
ComposedGif ReadComposedGif(const std::filesystem::path& path);

}  // namespace testsupport
