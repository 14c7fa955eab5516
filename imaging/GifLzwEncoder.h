// The GIF variant of LZW: turns one frame's palette indices into the image data
// blocks of the file (minimum code size, sub-blocks of up to 255 bytes, terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

class GifLzwEncoder {
public:
    GifLzwEncoder();

    // Appends the image data for count indices (each below 1 << minCodeSize,
    // minCodeSize in 2..8) to out.
    void Encode(const std::uint8_t* indices, std::size_t count, int minCodeSize,
                std::vector<std::uint8_t>& out);

private:
    // Open-addressing table from (prefix code, next index) to code, one
    // 32-bit word per entry: the 20-bit key above the 12-bit code. Twice the
    // 4096 codes keeps probe chains short.
    static constexpr std::uint32_t kSlots = 8192;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // key 0xFFFFF with code 4095: never stored

    void ResetTable();

    std::vector<std::uint32_t> entries_;
    std::vector<std::uint8_t> packed_;  // the code stream before it is cut into sub-blocks
};

}  // namespace imaging
