// The GIF writer's round trip: pictures written as a GIF and read back by
// both readers, the independent giflib-based one and our decoder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ReferenceGif.h"
#include "imaging/base/Bitmap.h"

namespace testsupport {

struct Frame {
    imaging::Bitmap picture;
    int delay = 0;
};

// Writes the frames with the looping extension (count 0) to folder/name,
// spilling into folder.
std::filesystem::path WriteGif(const std::filesystem::path& folder, const std::vector<Frame>& frames,
                               const std::string& name = "out.gif");

// The file through our decoder, in the reference reader's form. Throws
// std::runtime_error when the decoder refuses the file or a frame.
ComposedGif DecodeComposedGif(const std::filesystem::path& path);

struct ReadBack {
    const char* reader;  // "reference reader" or "GifDecoder"
    ComposedGif gif;
};
// The file as each reader sees it.
std::vector<ReadBack> ReadBothWays(const std::filesystem::path& path);

}  // namespace testsupport
