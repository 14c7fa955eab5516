// The eight bytes every PNG file begins with, for the reader, the writer and
// the choice of format by content.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace imaging {

inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr std::size_t kPngSignatureSize = sizeof kPngSignature;

// Whether head (size bytes, fewer while more may come) agrees with the
// signature as far as it goes.
inline bool BeginsLikePng(const std::uint8_t* head, std::size_t size) {
    return std::equal(head, head + std::min(size, kPngSignatureSize), kPngSignature);
}

}  // namespace imaging
