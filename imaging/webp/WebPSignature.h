// What every WebP file begins with: "RIFF", the container's size (any four
// bytes), "WEBP"; for the choice of format by content.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

inline constexpr std::size_t kWebPSignatureSize = 12;

// Whether head (size bytes, fewer while more may come) agrees with the
// signature as far as it goes.
inline bool BeginsLikeWebP(const std::uint8_t* head, std::size_t size) {
    constexpr char kPattern[] = "RIFF????WEBP";
    for (std::size_t i = 0; i < size && i < kWebPSignatureSize; ++i)
        if (kPattern[i] != '?' && head[i] != static_cast<std::uint8_t>(kPattern[i])) return false;
    return true;
}

}  // namespace imaging
