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

#include <array>
#include <cstddef>
#include <cstdint>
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
    // Local copies keep the hot loop in registers.
    std::uint32_t bits = bits_;
    int bitCount = bitCount_;
    int width = width_;
    std::uint32_t mask = mask_;
    int next = next_;
    std::uint16_t previous = previous_;
    std::size_t count = count_;
    std::uint8_t* const out = out_.data();
    const int clear = clear_;
    const int end = clear + 1;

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
            if (previous == kNone) {
                if (code > clear) {  // nothing is defined yet
                    done_ = true;
                    break;
                }
                out[count++] = static_cast<std::uint8_t>(code);
                previous = static_cast<std::uint16_t>(code);
            } else {
                int firstByte;
                if (code < next) {
                    const int length = length_[static_cast<std::size_t>(code)];
                    std::uint8_t* p = out + count + length - 1;
                    int c = code;
                    while (c > clear) {
                        *p-- = suffix_[static_cast<std::size_t>(c)];
                        c = prefix_[static_cast<std::size_t>(c)];
                    }
                    *p = static_cast<std::uint8_t>(c);
                    count += static_cast<std::size_t>(length);
                    firstByte = c;
                } else if (code == next && next < kMaxCodes) {
                    // The code being defined right now: previous string plus its own first byte.
                    const int length = length_[previous];
                    std::uint8_t* p = out + count + length - 1;
                    int c = previous;
                    while (c > clear) {
                        *p-- = suffix_[static_cast<std::size_t>(c)];
                        c = prefix_[static_cast<std::size_t>(c)];
                    }
                    *p = static_cast<std::uint8_t>(c);
                    firstByte = c;
                    out[count + static_cast<std::size_t>(length)] = static_cast<std::uint8_t>(firstByte);
                    count += static_cast<std::size_t>(length) + 1;
                } else {
                    done_ = true;
                    break;
                }
                if (next < kMaxCodes) {
                    const auto n = static_cast<std::size_t>(next);
                    prefix_[n] = previous;
                    suffix_[n] = static_cast<std::uint8_t>(firstByte);
                    length_[n] = static_cast<std::uint16_t>(length_[previous] + 1);
                    ++next;
                    if ((static_cast<std::uint32_t>(next) & mask) == 0 && width < 12) {
                        ++width;
                        mask = (1u << width) - 1;
                    }
                }
                previous = static_cast<std::uint16_t>(code);
            }
            if (count >= kChunk) {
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
