// Placeholder until the engine lands.
#include "ReverseEngine.h"

#include "imaging/EncoderRegistry.h"

namespace reverse {

ReverseEngine::ReverseEngine() { imaging::GetEncoderClsid("image/png", PngEncoderClsid); }

ReverseResult ReverseEngine::ReverseGIF(ReverseHost&, const std::filesystem::path&, const std::filesystem::path&) {
    return {false, "not built yet"};
}

void ReverseEngine::ReverseSelected(ReverseHost&) {}

}  // namespace reverse
