// The GIF variant of LZW decompression, tolerant the way browsers are: it
// decodes as far as the data makes sense and then stops quietly.
//
// Quirks we follow on purpose:
// - No clear code at the start: the table starts in its initial state.
// - No end code: the data simply runs out.
// - A full table (4096 entries) is not an error: codes keep their 12 bits
//   and nothing is added until the next clear code ("deferred clear").
// - A code that is neither in the table nor the next one to be defined ends
//   the image; pixels decoded until then stay.
// - The code width grows when the next free code reaches a power of two.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imaging {

//
// Two ways to produce pixels. Into a buffer that holds the whole image: a
// code's string is then copied from where it was written first, which is
// several times faster than walking the table. Or, for images too large to
// buffer (they can only be partly on the screen), through a small chunk
// handed to a sink, with strings rebuilt from the table.
class GifLzwDecoder {
public:
    // Largest number of pixels handed to the sink at once.
    static constexpr std::size_t kChunk = 16384;
    // Extra bytes the whole-image buffer needs past its capacity.
    static constexpr std::size_t kSlack = 8;

    GifLzwDecoder();

    // Starts a new image. minCodeSize must be 0..11 (the caller rejects others).
    void Reset(int minCodeSize);
    // Starts a new image decoded into out, which has room for capacity + kSlack bytes.
    void Reset(int minCodeSize, std::uint8_t* out, std::size_t capacity);
    bool Done() const { return done_; }
    // Pixels written into the whole-image buffer so far.
    std::size_t Produced() const { return count_; }

    // Decodes one sub-block of data into the whole-image buffer.
    void Feed(const std::uint8_t* data, std::size_t size);

    // Decodes one sub-block of data. Pixels go to sink(const uint8_t*, size_t),
    // which returns false when it wants no more (the image is complete).
    template <class Sink>
    void Feed(const std::uint8_t* data, std::size_t size, Sink& sink);
    // Hands the pixels still buffered to the sink.
    template <class Sink>
    void Flush(Sink& sink) {
        if (count_ > 0 && !sink(out_.data(), count_)) done_ = true;
        count_ = 0;
    }

private:
    // The one decode loop of both ways: into the whole image (kWholeImage,
    // sink unused) or through the chunk to sink.
    template <bool kWholeImage, class Sink>
    void Decode(const std::uint8_t* data, std::size_t size, Sink& sink);

    static constexpr int kMaxCodes = 4096;
    static constexpr std::uint16_t kNone = 0xFFFF;

    std::array<std::uint16_t, kMaxCodes> prefix_{};
    std::array<std::uint16_t, kMaxCodes> length_{};
    std::array<std::uint8_t, kMaxCodes> suffix_{};
    std::array<std::uint32_t, kMaxCodes> position_{};  // where a code's string starts in the whole image
    std::vector<std::uint8_t> out_;
    std::uint8_t* whole_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;

    int clear_ = 0;
    int next_ = 0;
    int width_ = 0;
    int minCodeSize_ = -1;  // none yet: the first reset writes the one-index strings
    std::uint32_t mask_ = 0;
    std::uint16_t previous_ = kNone;
    std::uint32_t bits_ = 0;
    int bitCount_ = 0;
    bool done_ = true;
};

template <class Sink>
void GifLzwDecoder::Feed(const std::uint8_t* data, std::size_t size, Sink& sink) {
    Decode<false>(data, size, sink);
}

template <bool kWholeImage, class Sink>
void GifLzwDecoder::Decode(const std::uint8_t* data, std::size_t size, [[maybe_unused]] Sink& sink) {
    // Local copies keep the hot loop in registers.
    std::uint32_t bits = bits_;
    int bitCount = bitCount_;
    int width = width_;
    std::uint32_t mask = mask_;
    int next = next_;
    std::uint16_t previous = previous_;
    std::size_t count = count_;
    std::uint8_t* const out = kWholeImage ? whole_ : out_.data();
    const std::size_t capacity = capacity_;
    const int clear = clear_;
    const int end = clear + 1;
    // Where the previous code's string was written (in the whole image).
    std::size_t previousAt = 0;
    if constexpr (kWholeImage) previousAt = previous == kNone ? 0 : count - length_[previous];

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
            if constexpr (kWholeImage) {
                if (count >= capacity) {  // extra pixels beyond the image
                    done_ = true;
                    break;
                }
            }
            const std::size_t at = count;
            if (code < clear) {
                out[count++] = static_cast<std::uint8_t>(code);
            } else if (previous == kNone) {  // nothing is defined yet
                done_ = true;
                break;
            } else {
                // A code in the table, or the code being defined right now:
                // the previous string plus its own first byte.
                const bool defined = code < next;
                if (!defined && (code != next || next >= kMaxCodes)) {
                    done_ = true;
                    break;
                }
                std::size_t length =
                    defined ? length_[static_cast<std::size_t>(code)] : std::size_t{length_[previous]} + 1;
                if constexpr (kWholeImage) {
                    // Copied from where the string was written first; for
                    // the code being defined, the copy itself provides the
                    // last byte.
                    const std::size_t from = defined ? position_[static_cast<std::size_t>(code)] : previousAt;
                    length = std::min(length, capacity - count);
                    std::uint8_t* dst = out + count;
                    const std::uint8_t* src = out + from;
                    if (count - from >= 8) {
                        for (std::size_t k = 0; k < length; k += 8) std::memcpy(dst + k, src + k, 8);
                    } else {
                        for (std::size_t k = 0; k < length; ++k) dst[k] = src[k];
                    }
                } else {
                    // Rebuilt from the table, last byte first.
                    int c = defined ? code : previous;
                    std::uint8_t* p = out + count + length_[static_cast<std::size_t>(c)] - 1;
                    while (c > clear) {
                        *p-- = suffix_[static_cast<std::size_t>(c)];
                        c = prefix_[static_cast<std::size_t>(c)];
                    }
                    *p = static_cast<std::uint8_t>(c);
                    if (!defined) out[count + length - 1] = static_cast<std::uint8_t>(c);
                }
                count += length;
            }
            if (previous != kNone && next < kMaxCodes) {
                // The new string is the previous one and the first byte just
                // written.
                const auto n = static_cast<std::size_t>(next);
                length_[n] = static_cast<std::uint16_t>(length_[previous] + 1);
                if constexpr (kWholeImage) {
                    position_[n] = static_cast<std::uint32_t>(previousAt);
                } else {
                    prefix_[n] = previous;
                    suffix_[n] = out[at];
                }
                ++next;
                if ((static_cast<std::uint32_t>(next) & mask) == 0 && width < 12) {
                    ++width;
                    mask = (1u << width) - 1;
                }
            }
            previous = static_cast<std::uint16_t>(code);
            if constexpr (kWholeImage) {
                previousAt = at;
                if (count >= capacity) {
                    done_ = true;
                    break;
                }
            } else if (count >= kChunk) {
                if (!sink(out, count)) done_ = true;
                count = 0;
                if (done_) break;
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
