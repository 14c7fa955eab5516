// Damage in a source file that its reader reads past the way browsers do: what
// a viewer shows is decoded, and this says what was missing, for a host to
// word. Every format reports it the same way: a file cut at any byte is
// damage, never a shorter animation in silence.
#pragma once

#include <cstdint>

namespace imaging {

struct SourceDamage {
    enum class Kind {
        ImageEndsEarly,   // the image's data stopped (cut short or undecodable) before its last pixel
        UnreadableAfter,  // after the image, bytes that begin no block of the format: the rest is not read
        FileEndsEarly,    // the file ends after the image, before the frames or the end it announced
        BadChecksum,      // a chunk of the image fails its checksum (APNG's CRC); read as it stands
    };
    Kind kind = Kind::ImageEndsEarly;
    std::uint32_t image = 0;     // the frame concerned, from 0
    std::uint32_t expected = 0;  // FileEndsEarly: the frames the file announced, 0 when it announces none
};

}  // namespace imaging
