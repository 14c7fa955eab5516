// Damage in a GIF file that the decoder reads past the way browsers do: what a
// viewer shows is decoded, and this says what was missing, for a host to word.
#pragma once

#include <cstdint>

namespace imaging {

struct GifDamage {
    enum class Kind {
        ImageEndsEarly,   // the image's data stopped (cut short or undecodable) before its last pixel
        UnreadableAfter,  // after the image, bytes that begin no GIF block: the rest is not read
    };
    Kind kind = Kind::ImageEndsEarly;
    std::uint32_t image = 0;  // the frame concerned, from 0
};

}  // namespace imaging
