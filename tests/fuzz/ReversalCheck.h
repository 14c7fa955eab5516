// The whole-reversal check the fuzzer and the regression tests share: one GIF
// reversed by the engine, the output read back by our decoder and by giflib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fuzzcheck {

struct ReversalCheck {
    bool skipped = false;  // the source is larger than the work limit; nothing was checked
    std::string problem;   // empty when every promise held
};

// Source canvases times frames above this are skipped: the decoder's own
// harness covers large files, this one is after the writer's decisions.
inline constexpr std::uint64_t kMaxSourcePixels = std::uint64_t{1} << 20;

// Reverses source into outputFolder and checks the result: a source our decoder
// refuses fails with a reason and writes nothing; otherwise the output has the
// frames last to first with their delays, both readers see the same pictures,
// and every frame is exact where the pixels it must draw hold at most 255
// colours: those that differ from the previous output frame, and, after a
// frame that clears its rectangle, every pixel shown inside it. Otherwise the
// frame comes no further (PSNR) from its picture than the writer brings it
// when it writes that picture alone. Either way a pixel the previous frame
// showed exactly stays exact unless the source changes it or that frame
// cleared it.
ReversalCheck CheckReversal(const std::filesystem::path& source, const std::filesystem::path& outputFolder);

}  // namespace fuzzcheck
