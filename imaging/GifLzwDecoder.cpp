#include "GifLzwDecoder.h"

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
    std::uint32_t bits = bits_;
    int bitCount = bitCount_;
    int width = width_;
    std::uint32_t mask = mask_;
    int next = next_;
    std::uint16_t previous = previous_;
    std::size_t count = count_;
    std::uint8_t* const out = whole_;
    const std::size_t capacity = capacity_;
    const int clear = clear_;
    const int end = clear + 1;
    // Where the previous code's string was written.
    std::size_t previousAt = previous == kNone ? 0 : count - length_[previous];

    for (std::size_t i = 0; i < size && !done_;) {
        bits |= static_cast<std::uint32_t>(data[i++]) << bitCount;
        bitCount += 8;
        while (bitCount >= width) {
            const int code = static_cast<int>(bits & mask);
            bits >>= width;
            bitCount -= width;
            if (code == clear) {
                width = minCodeSize_ + 1;
                mask = (1u << width) - 1;
                next = clear + 2;
                previous = kNone;
                continue;
            }
            if (code == end) {
                done_ = true;
                break;
            }
            if (count >= capacity) {  // extra pixels beyond the image
                done_ = true;
                break;
            }
            const std::size_t at = count;
            if (code < clear) {
                out[count++] = static_cast<std::uint8_t>(code);
            } else if (previous == kNone) {  // nothing is defined yet
                done_ = true;
                break;
            } else {
                std::size_t from;
                std::size_t length;
                if (code < next) {
                    from = position_[static_cast<std::size_t>(code)];
                    length = length_[static_cast<std::size_t>(code)];
                } else if (code == next && next < kMaxCodes) {
                    // The code being defined right now: the previous string
                    // plus its own first byte, which the copy itself provides.
                    from = previousAt;
                    length = static_cast<std::size_t>(length_[previous]) + 1;
                } else {
                    done_ = true;
                    break;
                }
                length = std::min(length, capacity - count);
                std::uint8_t* dst = out + count;
                const std::uint8_t* src = out + from;
                if (count - from >= 8) {
                    for (std::size_t k = 0; k < length; k += 8) std::memcpy(dst + k, src + k, 8);
                } else {
                    for (std::size_t k = 0; k < length; ++k) dst[k] = src[k];
                }
                count += length;
            }
            if (previous != kNone && next < kMaxCodes) {
                // The new string is the previous one and the first byte just
                // written, which follows it in the buffer.
                const auto n = static_cast<std::size_t>(next);
                position_[n] = static_cast<std::uint32_t>(previousAt);
                length_[n] = static_cast<std::uint16_t>(length_[previous] + 1);
                ++next;
                if ((static_cast<std::uint32_t>(next) & mask) == 0 && width < 12) {
                    ++width;
                    mask = (1u << width) - 1;
                }
            }
            previous = static_cast<std::uint16_t>(code);
            previousAt = at;
            if (count >= capacity) {
                done_ = true;
                break;
            }
        }
    }
    bits_ = bits;
    bitCount_ = bitCount;
    width_ = width;
    mask_ = mask;
    next_ = next;
    previous_ = previous;
    count_ = count;
}

}  // namespace imaging
