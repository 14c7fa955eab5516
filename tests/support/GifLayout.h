// The blocks of a GIF file read straight from its bytes, without a decoder:
// what the tests check of the file's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/base/FrameRect.h"

namespace testsupport {

// One image's descriptor and the disposal its control extension gives.
struct GifImageRecord {
    imaging::FrameRect rect;
    int disposal = 0;  // 0 without a graphic control extension
    std::size_t dataBytes = 0;  // its image data: LZW minimum code size, sub-blocks, terminator
    int localTableEntries = 0;  // 0 without a local colour table
};

struct GifLayout {
    bool valid = false;  // the trailer was reached
    int width = 0;
    int height = 0;
    int globalTableEntries = 0;  // 0 without a global colour table
    std::vector<int> delays;  // per image, 0 without a graphic control extension
    std::vector<GifImageRecord> records;  // one per image
    std::optional<int> loopCount;  // NETSCAPE2.0 count
    bool loopBeforeFirstImage = false;
};
GifLayout ReadGifLayout(const std::vector<std::uint8_t>& bytes);

}  // namespace testsupport
