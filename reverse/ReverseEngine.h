// The reversal engine's state (FrameSource, FrameCount, PngEncoderClsid,
// ReverseCancelled), ReverseGIF and the Reverse Selected run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "imaging/GifDecoder.h"
#include "imaging/Guid.h"
#include "ReverseHost.h"

namespace reverse {

struct ReverseResult {
    bool ok = false;
    std::string reason;  // short text for the user when !ok
    explicit operator bool() const { return ok; }
};

class ReverseEngine {
public:
    // Creates the empty FrameSource and looks up the PNG encoder, as the main
    // window does when it is created.
    ReverseEngine();

    // Reverses one file into OutputFolder/Reverse-<file name>. progress
    // lines and pending messages go through host.
    ReverseResult ReverseGIF(ReverseHost& host, const std::filesystem::path& sourcePath,
                             const std::filesystem::path& outputFolder);

    // The whole Reverse Selected run over the host's list.
    void ReverseSelected(ReverseHost& host);

    bool RunActive() const { return runActive_; }
    void SetCancelled(bool cancelled) { ReverseCancelled = cancelled; }
    bool Cancelled() const { return ReverseCancelled; }

    const imaging::GifDecoder& Source() const { return FrameSource; }
    std::uint32_t Frames() const { return FrameCount; }
    const imaging::Guid& PngEncoder() const { return PngEncoderClsid; }

private:
    imaging::GifDecoder FrameSource;
    std::uint32_t FrameCount = 0;
    imaging::Guid PngEncoderClsid;
    bool ReverseCancelled = false;
    bool runActive_ = false;
};

}  // namespace reverse
