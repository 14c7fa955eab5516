#include "imaging/gifread/GifLzwDecoder.h"

#include <algorithm>
#include <cstring>

namespace imaging {

GifLzwDecoder::GifLzwDecoder() : out_(kChunk + kMaxCodes + 1) {}

void GifLzwDecoder::Reset(int minCodeSize) {
    // The one-index strings never change while the code size stays: only
    // a new size (or the first reset) writes them.
    if (minCodeSize != minCodeSize_) {
        minCodeSize_ = minCodeSize;
        clear_ = 1 << minCodeSize;
        for (int c = 0; c < clear_; ++c) {
            const auto i = static_cast<std::size_t>(c);
            length_[i] = 1;
            suffix_[i] = static_cast<std::uint8_t>(c);
            prefix_[i] = kNone;
        }
    }
    // The clear and end codes have no string; a zero length keeps a damaged
    // reference from writing anything.
    length_[static_cast<std::size_t>(clear_)] = 0;
    length_[static_cast<std::size_t>(clear_ + 1)] = 0;
    next_ = clear_ + 2;
    width_ = minCodeSize + 1;
    mask_ = (1u << width_) - 1;
    previous_ = kNone;
    bits_ = 0;
    bitCount_ = 0;
    count_ = 0;
    done_ = false;
}

void GifLzwDecoder::Reset(int minCodeSize, std::uint8_t* out, std::size_t capacity) {
    Reset(minCodeSize);
    whole_ = out;
    capacity_ = capacity;
}

void GifLzwDecoder::Feed(const std::uint8_t* data, std::size_t size) {
    // No sink: the whole image is the buffer.
    const auto unused = [](const std::uint8_t*, std::size_t) { return true; };
    Decode<true>(data, size, unused);
}

}  // namespace imaging
