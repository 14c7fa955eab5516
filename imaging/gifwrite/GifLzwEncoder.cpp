#include "imaging/gifwrite/GifLzwEncoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/gifwrite/NearestColour.h"

namespace imaging {
namespace {

// The table is full (cleared, or kept) once it would need code 4093. Where
// that falls changes a frame's bytes by a few hundredths of a percent either
// way, save on frames made by lossy LZW encoders (gifski, gifsicle --lossy):
// they chose their pixels for the strings of a table full there, and a frame
// that comes out as such a file drew it compresses as the file did (45 KB
// instead of 64 KB on a 480 x 320 gifski frame).
constexpr std::uint32_t kMaxCode = 4093;

// Packs variable-width codes least significant bit first, as GIF wants them.
// The buffer grows with what is written: frames of long runs come out far
// smaller than the worst case of one code per index.
class BitPacker {
public:
    explicit BitPacker(std::vector<std::uint8_t>& out) : out_(out) {
        if (out_.size() < kStart) out_.resize(kStart);
    }
    void Put(std::uint32_t code, int width) {
        bits_ |= static_cast<std::uint64_t>(code) << count_;
        count_ += width;
        if (count_ >= 32) {
            if (size_ + 4 > out_.size()) out_.resize(out_.size() * 2);
            std::uint8_t* dst = out_.data() + size_;
            for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(bits_ >> (8 * i));
            size_ += 4;
            bits_ >>= 32;
            count_ -= 32;
        }
    }
    // The number of bytes packed.
    std::size_t Finish() {
        if (size_ + 8 > out_.size()) out_.resize(out_.size() * 2);
        while (count_ > 0) {
            out_[size_++] = static_cast<std::uint8_t>(bits_);
            bits_ >>= 8;
            count_ -= 8;
        }
        return size_;
    }

private:
    static constexpr std::size_t kStart = 4096;
    std::vector<std::uint8_t>& out_;
    std::size_t size_ = 0;
    std::uint64_t bits_ = 0;
    int count_ = 0;
};

// How many of the first limit bytes at p are c (p[0] is).
inline std::size_t RunOf(const std::uint8_t* p, std::size_t limit, std::uint32_t c) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t pattern = kOnes * c;
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t w;
        std::memcpy(&w, p + n, 8);
        const std::uint64_t x = w ^ pattern;
        if (x != 0) return n + static_cast<std::size_t>(std::countr_zero(x)) / 8;
        n += 8;
    }
    while (n < limit && p[n] == c) ++n;
    return n;
}

// How many of the first limit pixels at a and b have c at a or at b (the
// first has).
inline std::size_t RunOfEither(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit, std::uint32_t c) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kLow = kOnes * 0x7F;
    constexpr std::uint64_t kHigh = kOnes * 0x80;
    const std::uint64_t pattern = kOnes * c;
    // 0x80 in each byte of x that is zero, exactly (no carry between bytes).
    const auto zeros = [](std::uint64_t x) { return ~(((x & kLow) + kLow) | x) & kHigh; };
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t wa;
        std::uint64_t wb;
        std::memcpy(&wa, a + n, 8);
        std::memcpy(&wb, b + n, 8);
        const std::uint64_t goesOn = zeros(wa ^ pattern) | zeros(wb ^ pattern);
        if (goesOn != kHigh) return n + static_cast<std::size_t>(std::countr_zero(~goesOn & kHigh)) / 8;
        n += 8;
    }
    while (n < limit && (a[n] == c || b[n] == c)) ++n;
    return n;
}

std::uint32_t Slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 19; }  // 13 bits: 8192 slots

// The codes of one frame: the clear code first, widths that grow with the
// table as the decoder's do, the end code last.
//
// When the table is full it is normally cleared and built again. Where its
// strings have been long on average (runs: a wide, mostly transparent
// rectangle), the stream keeps it instead and goes on with the strings it
// holds, adding none (the decoder stops adding at 4,096 entries as well):
// those strings are then thousands of pixels long, where a table built again
// starts from two. It is cleared as soon as a stretch of codes covers fewer
// pixels a code than the table's building did.
class CodeStream {
public:
    // Emit's answer when the table is kept full: add no entry.
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

    CodeStream(BitPacker& packer, int minCodeSize)
        : packer_(packer), minCodeSize_(minCodeSize), clearCode_(1u << minCodeSize) {
        Restart(0);
        packer_.Put(clearCode_, width_);
    }
    // Writes the code of a string that ends before pixel position and returns
    // the code for that string extended by the next index; kNoEntry while the
    // table is kept full; 0 when the table was full and the stream cleared it
    // (the caller empties its table too).
    [[gnu::always_inline]] std::uint32_t Emit(std::uint32_t code, std::size_t position) {
        packer_.Put(code, width_);
        if (kept_) {
            if (++windowCodes_ < kWindow) return kNoEntry;
            // Clear once the table's strings cover fewer pixels than while it
            // was built.
            if ((position - windowStart_) * builtCodes_ >= builtPixels_ * kWindow) return WatchFrom(position);
            return Clear(position);
        }
        // The decoder adds its entry one code later than we do, so it widens
        // when the next free code reaches the width's limit; do the same here.
        if (next_ >= (1u << width_)) ++width_;
        if (next_ < kMaxCode) return next_++;
        builtCodes_ = kMaxCode - (clearCode_ + 2) + 1;
        builtPixels_ = position - start_;
        if (builtPixels_ >= kKeepPixelsPerCode * builtCodes_) {
            kept_ = true;
            return WatchFrom(position);
        }
        return Clear(position);
    }
    // The last string's code, when there was a pixel, then the end code.
    void End(bool anyPixel, std::uint32_t code) {
        if (anyPixel) {
            packer_.Put(code, width_);
            if (!kept_ && next_ >= (1u << width_)) ++width_;
        }
        packer_.Put(clearCode_ + 1, width_);
    }

private:
    // A full table is kept when its building took at least this many pixels
    // a code; ordinary pictures take 2 to 5.
    static constexpr std::size_t kKeepPixelsPerCode = 64;
    // Codes between two looks at whether a kept table still does as well.
    static constexpr std::size_t kWindow = 64;

    // The clear code, in the width the decoder reads it in, and a fresh table.
    std::uint32_t Clear(std::size_t position) {
        packer_.Put(clearCode_, width_);
        Restart(position);
        return 0;
    }
    // A new stretch of codes to judge the kept table by.
    std::uint32_t WatchFrom(std::size_t position) {
        windowCodes_ = 0;
        windowStart_ = position;
        return kNoEntry;
    }
    void Restart(std::size_t position) {
        next_ = clearCode_ + 2;
        width_ = minCodeSize_ + 1;
        kept_ = false;
        start_ = position;
    }

    BitPacker& packer_;
    int minCodeSize_;
    std::uint32_t clearCode_;
    std::uint32_t next_ = 0;
    int width_ = 0;
    bool kept_ = false;
    std::size_t start_ = 0;       // the pixel position the table was last cleared at
    std::size_t builtCodes_ = 0;  // codes and pixels it took to fill the kept table
    std::size_t builtPixels_ = 0;
    std::size_t windowCodes_ = 0;  // codes and pixel position since the last look
    std::size_t windowStart_ = 0;
};

}  // namespace

std::uint32_t GifLzwEncoder::Find(const std::uint32_t* entries, std::uint32_t key, std::uint32_t& slot) {
    slot = Slot(key);
    std::uint32_t entry = entries[slot];
    while (entry != kEmpty && (entry >> 12) != key) {
        slot = (slot + 1) & (kSlots - 1);
        entry = entries[slot];
    }
    return entry;
}

GifLzwEncoder::GifLzwEncoder() : entries_(kSlots, kEmpty), runs_(256) { filled_.reserve(kMaxCode + 1); }

void GifLzwEncoder::ResetTable() {
    if (keepGoing_ && !keepGoing_()) throw ImagingError(Error(ErrorCode::Cancelled));
    // A small frame fills a few slots: those are emptied one by one, which
    // costs far less than clearing the whole table for every frame.
    if (filled_.size() < kSlots / 16) {
        for (const std::uint16_t slot : filled_) entries_[slot] = kEmpty;
    } else {
        std::fill(entries_.begin(), entries_.end(), kEmpty);
    }
    filled_.clear();
    for (const std::uint8_t c : runsUsed_) runs_[c].clear();
    runsUsed_.clear();
}

void GifLzwEncoder::Encode(const std::uint8_t* indices, std::size_t count, int minCodeSize,
                           std::vector<std::uint8_t>& out) {
    BitPacker packer(packed_);
    ResetTable();
    CodeStream codes(packer, minCodeSize);

    std::uint32_t* entries = entries_.data();
    std::uint32_t prefix = count > 0 ? indices[0] : 0;
    // When runLength > 0, prefix is the code of index runIndex repeated
    // runLength times.
    std::uint32_t runIndex = prefix;
    std::size_t runLength = count > 0 ? 1 : 0;
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t c = indices[i];
        std::uint32_t slot = 0;
        if (runLength > 0 && c == runIndex) {
            // The same string the table look-up would find, without looking:
            // as long as the table holds the run one longer, follow it.
            const std::vector<std::uint16_t>& run = runs_[c];
            const std::size_t held = run.size() - (runLength - 1);
            if (held > 0) {
                const std::size_t steps = RunOf(indices + i, std::min(held, count - i), c);
                runLength += steps;
                prefix = run[runLength - 2];
                i += steps - 1;
                continue;
            }
            // The run one longer is not in the table: it is added below.
            slot = Slot((prefix << 8) | c);
            while (entries[slot] != kEmpty) slot = (slot + 1) & (kSlots - 1);
        } else {
            const std::uint32_t entry = Find(entries, (prefix << 8) | c, slot);
            if (entry != kEmpty) {
                prefix = entry & 0xFFF;
                runLength = 0;
                continue;
            }
        }
        const std::uint32_t code = codes.Emit(prefix, i);
        if (code == 0) {
            ResetTable();
        } else if (code != CodeStream::kNoEntry) {
            if (runLength > 0 && c == runIndex) {
                std::vector<std::uint16_t>& run = runs_[c];
                if (run.empty()) runsUsed_.push_back(static_cast<std::uint8_t>(c));
                run.push_back(static_cast<std::uint16_t>(code));
            }
            entries[slot] = (((prefix << 8) | c) << 12) | code;
            filled_.push_back(static_cast<std::uint16_t>(slot));
        }
        prefix = c;
        runIndex = c;
        runLength = 1;
    }
    codes.End(count > 0, prefix);
    AppendBlocks(packer.Finish(), minCodeSize, out);
}

void GifLzwEncoder::EncodeChoosing(const std::uint8_t* indices, const std::uint8_t* orIndices,
                                   std::size_t count, int minCodeSize, std::vector<std::uint8_t>& out) {
    BitPacker packer(packed_);
    ResetTable();
    CodeStream codes(packer, minCodeSize);

    std::uint32_t* entries = entries_.data();
    std::uint32_t prefix = count > 0 ? indices[0] : 0;
    std::uint32_t last = prefix;  // the index chosen for the pixel before
    // As in Encode: when runLength > 0, prefix is the code of runIndex
    // repeated runLength times.
    std::uint32_t runIndex = prefix;
    std::size_t runLength = count > 0 ? 1 : 0;
    for (std::size_t i = 1; i < count; ++i) {
        // The choice that repeats the pixel before first: runs grow longest.
        std::uint32_t first = indices[i];
        std::uint32_t second = orIndices[i];
        if (second == last) std::swap(first, second);
        if (runLength > 0 && first == runIndex) {
            // Either index may go on with the run: while the table holds the
            // run one longer, the look-up would find it.
            const std::vector<std::uint16_t>& run = runs_[first];
            const std::size_t held = run.size() - (runLength - 1);
            if (held > 0) {
                const std::size_t steps = RunOfEither(indices + i, orIndices + i, std::min(held, count - i), first);
                runLength += steps;
                prefix = run[runLength - 2];
                i += steps - 1;
                continue;
            }
        }
        std::uint32_t slot = 0;
        std::uint32_t entry = Find(entries, (prefix << 8) | first, slot);
        std::uint32_t chosen = first;
        if (entry == kEmpty && second != first) {
            std::uint32_t otherSlot = 0;
            const std::uint32_t other = Find(entries, (prefix << 8) | second, otherSlot);
            if (other != kEmpty) {
                entry = other;
                chosen = second;
            }
        }
        last = chosen;
        if (entry != kEmpty) {
            prefix = entry & 0xFFF;
            runLength = 0;
            continue;
        }
        const std::uint32_t code = codes.Emit(prefix, i);
        if (code == 0) {
            ResetTable();
        } else if (code != CodeStream::kNoEntry) {
            if (runLength > 0 && first == runIndex) {
                std::vector<std::uint16_t>& run = runs_[first];
                if (run.empty()) runsUsed_.push_back(static_cast<std::uint8_t>(first));
                run.push_back(static_cast<std::uint16_t>(code));
            }
            entries[slot] = (((prefix << 8) | first) << 12) | code;
            filled_.push_back(static_cast<std::uint16_t>(slot));
        }
        prefix = first;
        runIndex = first;
        runLength = 1;
    }
    codes.End(count > 0, prefix);
    AppendBlocks(packer.Finish(), minCodeSize, out);
}

namespace {

// What index shows at pixel i.
Pixel Shows(const LooseIndices& loose, std::size_t i, std::uint32_t index) {
    return static_cast<int>(index) == loose.transparent ? loose.shown[i] : loose.colourOf[index];
}

}  // namespace

// The ways of going on are kept inline in EncodeLoose's loop: called, they
// cost it 5 % more instructions.
[[gnu::always_inline]] inline std::uint32_t GifLzwEncoder::ContinueSame(const LooseIndices& loose,
                                                                        std::size_t i, std::uint32_t c,
                                                                        std::uint32_t prefix,
                                                                        std::uint8_t& index) const {
    // Transparent where the canvas shows the pixel's colour, or the opaque
    // index of the colour the canvas shows.
    const Pixel want = loose.want[i];
    int same = -1;
    if (static_cast<int>(c) == loose.transparent) {
        const int at = loose.colours->Find(want);
        if (at >= 0) same = loose.indexOfColour[at];
    } else if (loose.shown[i] == want) {
        same = loose.transparent;
    }
    if (same < 0) return kNoCode;
    std::uint32_t slot = 0;
    const std::uint32_t entry = Find(entries_.data(), (prefix << 8) | static_cast<std::uint32_t>(same), slot);
    if (entry == kEmpty) return kNoCode;
    index = static_cast<std::uint8_t>(same);
    return entry & 0xFFF;
}

[[gnu::always_inline]] inline std::uint32_t GifLzwEncoder::ContinueClosest(const LooseIndices& loose,
                                                                           std::size_t i, std::uint32_t own,
                                                                           std::uint32_t prefix,
                                                                           std::uint8_t& index,
                                                                           std::uint32_t& distance) const {
    const Pixel want = loose.want[i];
    const std::uint32_t allowed =
        std::min(kFarColour - 1, std::max(loose.atLeast, own + own / loose.fraction));
    std::uint32_t best = kNoCode;
    std::uint32_t bestDistance = allowed;
    for (std::uint32_t k = firstChild_[prefix]; k != kNoCode; k = nextSibling_[k]) {
        const std::uint32_t d = ColourDistance(want, Shows(loose, i, childIndex_[k]));
        if (d < bestDistance || (d == bestDistance && best == kNoCode)) {
            best = k;
            bestDistance = d;
        }
    }
    if (best != kNoCode) {
        index = childIndex_[best];
        distance = bestDistance;
    }
    return best;
}

[[gnu::always_inline]] inline void GifLzwEncoder::AddChild(std::uint32_t prefix, std::uint32_t c,
                                                           std::uint32_t code) {
    childIndex_[code] = static_cast<std::uint8_t>(c);
    nextSibling_[code] = firstChild_[prefix];
    firstChild_[prefix] = static_cast<std::uint16_t>(code);
}

std::uint64_t GifLzwEncoder::EncodeLoose(std::uint8_t* indices, std::size_t count, int minCodeSize,
                                         const LooseIndices& loose, std::vector<std::uint8_t>& out) {
    BitPacker packer(packed_);
    ResetTable();
    CodeStream codes(packer, minCodeSize);
    firstChild_.assign(kMaxCode + 1, kNoCode);
    nextSibling_.resize(kMaxCode + 1);
    childIndex_.resize(kMaxCode + 1);

    std::uint32_t* entries = entries_.data();
    std::uint64_t gained = 0;
    std::uint32_t prefix = count > 0 ? indices[0] : 0;
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t c = indices[i];
        std::uint32_t slot = 0;
        const std::uint32_t entry = Find(entries, (prefix << 8) | c, slot);
        if (entry != kEmpty) {
            prefix = entry & 0xFFF;
            continue;
        }
        // The string in hand goes on with an index that shows the same, or
        // else with the closest of those the table holds after it that is
        // close enough.
        const Pixel want = loose.want[i];
        const std::uint32_t own = ColourDistance(want, Shows(loose, i, c));
        if (own == 0) {
            const std::uint32_t longer = ContinueSame(loose, i, c, prefix, indices[i]);
            if (longer != kNoCode) {
                prefix = longer;
                continue;
            }
        } else if (want != 0 && gained < loose.budget) {
            std::uint8_t index = 0;
            std::uint32_t distance = 0;
            const std::uint32_t longer = ContinueClosest(loose, i, own, prefix, index, distance);
            const std::uint64_t gain = distance > own ? distance - own : 0;
            if (longer != kNoCode && gained + gain <= loose.budget) {
                gained += gain;
                indices[i] = index;
                prefix = longer;
                continue;
            }
        }
        const std::uint32_t code = codes.Emit(prefix, i);
        if (code == 0) {
            ResetTable();
            std::fill(firstChild_.begin(), firstChild_.end(), kNoCode);
        } else if (code != CodeStream::kNoEntry) {
            entries[slot] = (((prefix << 8) | c) << 12) | code;
            filled_.push_back(static_cast<std::uint16_t>(slot));
            AddChild(prefix, c, code);
        }
        prefix = c;
    }
    codes.End(count > 0, prefix);
    AppendBlocks(packer.Finish(), minCodeSize, out);
    return gained;
}

void GifLzwEncoder::AppendBlocks(std::size_t packedSize, int minCodeSize,
                                 std::vector<std::uint8_t>& out) const {
    // Minimum code size, the sub-blocks, then the empty block that ends them.
    const std::size_t blocks = (packedSize + 254) / 255;
    const std::size_t start = out.size();
    out.resize(start + 1 + packedSize + blocks + 1);
    std::uint8_t* dst = out.data() + start;
    *dst++ = static_cast<std::uint8_t>(minCodeSize);
    for (std::size_t done = 0; done < packedSize;) {
        const std::size_t n = std::min<std::size_t>(255, packedSize - done);
        *dst++ = static_cast<std::uint8_t>(n);
        std::memcpy(dst, packed_.data() + done, n);
        dst += n;
        done += n;
    }
    *dst = 0;
}

}  // namespace imaging
