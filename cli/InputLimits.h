// How much of a source zintaro-cli takes: --max-input, for sources it did not
// make (uploads, pipes that may never end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

struct InputLimits {
    // A source (a file, or what a pipe gives) larger than this fails with the
    // reason naming the limit, before it is read or as soon as a pipe passes it.
    std::optional<std::uint64_t> maxBytes;
    std::string maxBytesShownAs;  // as the reason names it ("--max-input 10M")
};

}  // namespace cli
