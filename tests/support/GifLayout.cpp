/*
 * Walks a GIF's bytes block by block and notes sizes, delays, disposals and the loop count without
 * decoding pixels. A graphic control extension only sets pending values, which the next image
 * descriptor takes over and resets. The walk ends at the trailer, the one place that sets valid,
 * or at the first block it cannot follow, so a cut-off file keeps what was read before that point
 * with valid still false.
 */
#include "GifLayout.h"

#include <string>

namespace testsupport {

GifLayout ReadGifLayout(const std::vector<std::uint8_t>& b) {
    GifLayout layout;
    if (b.size() < 13 || b[0] != 'G' || b[1] != 'I' || b[2] != 'F') return layout;
    layout.width = b[6] | b[7] << 8;
    layout.height = b[8] | b[9] << 8;
    std::size_t p = 13;
    if (b[10] & 0x80) {
        // Low bits n mean 2^(n+1) entries of three bytes: n = 7 gives 256 entries, so the first
        // block starts at 13 + 768 = 781.
        layout.globalTableEntries = 2 << (b[10] & 7);
        p += 3u * static_cast<std::size_t>(layout.globalTableEntries);
    }
    int pendingDelay = 0;
    int pendingDisposal = 0;
    // Skips a chain of data sub-blocks starting at q; returns the position after the terminator.
    auto skipBlocks = [&b](std::size_t q) {
        while (q < b.size() && b[q] != 0) q += 1u + b[q];
        // For the bytes 02 aa bb 00 at q = 0 the loop stops at 3, on the terminator, and this
        // returns 4.
        return q + 1;
    };
    while (p < b.size()) {
        const std::uint8_t type = b[p];
        if (type == 0x3B) {
            layout.valid = true;
            break;
        }
        if (type == 0x21 && p + 2 < b.size()) {
            const std::uint8_t label = b[p + 1];
            const std::size_t first = p + 2;
            if (label == 0xF9 && first + 4 < b.size() && b[first] >= 4) {
                pendingDisposal = (b[first + 1] >> 2) & 7;
                pendingDelay = b[first + 2] | b[first + 3] << 8;
            }
            if (label == 0xFF && first + 12 < b.size() && b[first] == 11 &&
                std::string(b.begin() + static_cast<std::ptrdiff_t>(first + 1),
                            b.begin() + static_cast<std::ptrdiff_t>(first + 12)) == "NETSCAPE2.0") {
                const std::size_t sub = first + 12;
                if (sub + 3 < b.size() && b[sub] >= 3 && b[sub + 1] == 1) {
                    layout.loopCount = b[sub + 2] | b[sub + 3] << 8;
                    layout.loopBeforeFirstImage = layout.records.empty();
                }
            }
            // Runs for recognised and unknown labels alike, since both store their data as
            // sub-blocks from first on.
            p = skipBlocks(first);
        } else if (type == 0x2C && p + 10 < b.size()) {
            std::size_t q = p + 10;
            const int localEntries = b[p + 9] & 0x80 ? 2 << (b[p + 9] & 7) : 0;
            q += 3u * static_cast<std::size_t>(localEntries);
            // q stays on the code size byte, so end - q below counts that byte too.
            const std::size_t end = skipBlocks(q + 1);  // after the LZW minimum code size
            layout.records.push_back({{b[p + 1] | b[p + 2] << 8, b[p + 3] | b[p + 4] << 8,
                                       b[p + 5] | b[p + 6] << 8, b[p + 7] | b[p + 8] << 8},
                                      pendingDisposal,
                                      end - q,
                                      localEntries});
            pendingDisposal = 0;
            p = end;
            layout.delays.push_back(pendingDelay);
            pendingDelay = 0;
        } else {
            break;
        }
    }
    return layout;
}

}  // namespace testsupport
