// 16-bit little-endian numbers, the only width the GIF format uses.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging {

inline std::uint16_t LoadLE16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Appends the low 16 bits of value.
inline void PutLE16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace imaging
