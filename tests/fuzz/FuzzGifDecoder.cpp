// libFuzzer entry for the frame decoder: opens the input as a GIF file, presents
// every frame from the last to the first (the reversal's walk) and saves one as PNG.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzWorkDir.h"
#include "imaging/png/EncoderRegistry.h"
#include "imaging/base/Error.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/png/PngCodec.h"

namespace {

const std::filesystem::path& WorkDir() { return FuzzWorkDir("gif"); }

// A broken promise of the decoder's interface is a finding just like a crash.
void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = WorkDir() / "input.gif";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    imaging::GifDecoder decoder(input);
    if (!decoder.HasImage()) {
        Check(!decoder.ErrorReason().empty());
        decoder.SelectActiveFrame(imaging::FrameDimensionTime, 0);  // changes nothing, throws nothing
        Check(decoder.ActiveFrame().Empty());
        return 0;
    }
    const std::uint32_t count = decoder.GetFrameCount(imaging::FrameDimensionTime);
    Check(count > 0);
    for (std::uint32_t i = count; i-- > 0;) {
        decoder.SelectActiveFrame(imaging::FrameDimensionTime, i);  // an error here is a finding
        Check(decoder.ActiveFrame().Width() == decoder.Width());
        Check(decoder.ActiveFrame().Height() == decoder.Height());
    }
    // The first frame goes through the PNG encoder and must come back unchanged.
    const std::filesystem::path output = WorkDir() / "frame.png";
    Check(!decoder.Save(output, imaging::PngEncoderId));
    Check(imaging::ReadPng(output) == decoder.ActiveFrame());
    bool refused = false;
    try {
        decoder.SelectActiveFrame(imaging::FrameDimensionTime, count);
    } catch (const imaging::ImagingError& e) {
        refused = e.error().code == imaging::ErrorCode::NoSuchFrame;
    }
    Check(refused);
    return 0;
}
