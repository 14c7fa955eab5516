// The nearest entry of a colour table (squared RGB distance), found by a walk
// outwards from the wanted green through the table sorted by green that stops
// once green alone is farther away than the best match so far.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "imaging/base/Pixel.h"

namespace imaging {

// An opaque colour against transparency: farther than any two colours.
inline constexpr std::uint32_t kFarColour = 3u * 255u * 255u + 1u;

// Squared distance of two pixels of the GIF writer's form (0 transparent,
// anything else opaque).
inline std::uint32_t ColourDistance(Pixel a, Pixel b) {
    if (a == b) return 0;
    if (a == 0 || b == 0) return kFarColour;
    const Rgba x = Channels(a);
    const Rgba y = Channels(b);
    const int dr = x.r - y.r;
    const int dg = x.g - y.g;
    const int db = x.b - y.b;
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

class NearestColour {
public:
    struct Match {
        int position = -1;  // in the table; -1 for an empty table
        std::uint32_t distance = std::numeric_limits<std::uint32_t>::max();
    };

    // Takes the table (its a channels are ignored); kept between calls so a
    // long animation does not allocate per frame.
    void SetTable(const std::vector<Rgba>& table) {
        byGreen_.clear();
        for (std::size_t i = 0; i < table.size(); ++i)
            byGreen_.push_back({table[i].r, table[i].g, table[i].b, static_cast<std::uint8_t>(i)});
        // Of equal green, the table's order: which of equally near entries
        // wins must not depend on the standard library's sort.
        std::sort(byGreen_.begin(), byGreen_.end(),
                  [](const Rgba& x, const Rgba& y) { return x.g != y.g ? x.g < y.g : x.a < y.a; });
    }

    // Of equally near entries, the first the walk meets wins.
    Match Find(int r, int g, int b) const {
        Match best;
        const auto start = std::lower_bound(byGreen_.begin(), byGreen_.end(), g,
                                            [](const Rgba& e, int green) { return e.g < green; });
        const auto consider = [&](const Rgba& e) {
            const int dg = g - e.g;
            if (static_cast<std::uint32_t>(dg * dg) >= best.distance) return false;
            const int dr = r - e.r;
            const int db = b - e.b;
            const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
            if (d < best.distance) {
                best.distance = d;
                best.position = e.a;  // a holds the table position
            }
            return true;
        };
        auto up = start;
        auto down = start;
        bool goUp = true;
        bool goDown = true;
        while (goUp || goDown) {
            if (goUp) goUp = up != byGreen_.end() && consider(*up++);
            if (goDown) goDown = down != byGreen_.begin() && consider(*--down);
        }
        return best;
    }

private:
    std::vector<Rgba> byGreen_;
};

}  // namespace imaging
