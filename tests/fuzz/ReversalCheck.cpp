#include "ReversalCheck.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/GifDecoder.h"
#include "imaging/Guid.h"
#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"
#include "support/GifLayout.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"
#include "support/ReferenceGif.h"

namespace fuzzcheck {
namespace {

// The engine tests' bound for frames that had to be reduced to 256 colours.
constexpr double kReducedMeanError = 4.0;

class SilentHost : public reverse::ReverseHost {
public:
    void SetFrameProgress(const std::string&) override {}
    void ProcessMessages() override {}
};

bool Clear(const std::uint8_t* p) { return p[3] == 0; }

std::uint32_t Colour(const std::uint8_t* p) {
    return Clear(p) ? 0
                    : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Colours of the pixels an output frame must draw to show want (every clear
// pixel one colour); stops past limit. Those that differ from before, and,
// when the frame before clears its rectangle after it is shown (the only way
// GIF takes pixels away), every pixel want shows inside that rectangle: the
// frame must draw them again whatever the encoder does.
std::size_t ColoursToDraw(const imaging::Bitmap& want, const imaging::Bitmap& before,
                          const testsupport::GifImageRecord* cleared, std::size_t limit) {
    std::unordered_set<std::uint32_t> colours;
    const int width = want.Width();
    for (std::size_t i = 0; i < want.ByteSize() && colours.size() <= limit; i += 4) {
        const std::uint32_t c = Colour(want.Data() + i);
        const int x = static_cast<int>(i / 4) % width;
        const int y = static_cast<int>(i / 4) / width;
        const imaging::FrameRect* r = cleared != nullptr ? &cleared->rect : nullptr;
        const bool inCleared =
            r != nullptr && x >= r->left && x < r->left + r->width && y >= r->top && y < r->top + r->height;
        if (c != Colour(before.Data() + i) || (inCleared && c != 0)) colours.insert(c);
    }
    return colours.size();
}

double MeanError(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.ByteSize(); i += 4)
        for (std::size_t c = 0; c < 4; ++c) {
            const int va = Clear(a.Data() + i) ? 0 : a.Data()[i + c];
            const int vb = Clear(b.Data() + i) ? 0 : b.Data()[i + c];
            sum += std::abs(va - vb);
        }
    return a.ByteSize() == 0 ? 0.0 : sum / static_cast<double>(a.ByteSize());
}

ReversalCheck Problem(const std::string& text) { return {false, text}; }

}  // namespace

ReversalCheck CheckReversal(const std::filesystem::path& source, const std::filesystem::path& outputFolder) {
    const std::filesystem::path output = outputFolder / ("Reverse-" + source.filename().string());
    SilentHost host;
    reverse::ReverseEngine engine;

    // The source as our decoder reads it, frame by frame from the first.
    std::vector<imaging::Bitmap> frames;
    std::vector<int> delays;
    bool decodes = false;
    {
        imaging::GifDecoder decoder(source);
        if (decoder.HasImage()) {
            const std::uint32_t count = decoder.GetFrameCount(imaging::FrameDimensionTime);
            const std::uint64_t pixels = std::uint64_t{count} * static_cast<std::uint64_t>(decoder.Width()) *
                                         static_cast<std::uint64_t>(decoder.Height());
            if (pixels > kMaxSourcePixels) return {true, {}};
            decodes = true;
            for (std::uint32_t i = 0; i < count && decodes; ++i) {
                decodes = decoder.SelectActiveFrame(imaging::FrameDimensionTime, i) == imaging::Status::Ok;
                frames.push_back(decoder.ActiveFrame());
                delays.push_back(decoder.FrameDelay(i));
            }
        }
    }

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, outputFolder);
    if (!decodes) {
        if (result.ok) return Problem("a source the decoder refuses was reversed");
        if (result.reason.empty()) return Problem("a failure without a reason");
        if (std::filesystem::exists(output)) return Problem("a failed reversal left an output");
        return {};
    }
    if (!result.ok) return Problem("the reversal failed: " + result.reason);

    const std::size_t n = frames.size();
    imaging::GifDecoder ours(output);
    if (!ours.HasImage()) return Problem("our decoder refuses the output: " + ours.ErrorReason());
    if (ours.GetFrameCount(imaging::FrameDimensionTime) != n) return Problem("frame count differs");
    testsupport::ComposedGif reference;
    try {
        reference = testsupport::ReadComposedGif(output);
    } catch (const std::exception& e) {
        return Problem(std::string("giflib refuses the output: ") + e.what());
    }
    if (reference.frames.size() != n) return Problem("giflib counts a different number of frames");
    if (reference.loopCount != 0) return Problem("the output does not loop forever");

    const std::vector<testsupport::GifImageRecord> records =
        testsupport::ReadGifLayout(testsupport::ReadFile(output)).records;
    if (records.size() != n) return Problem("the output's image records do not match its frames");
    imaging::Bitmap previous(frames.front().Width(), frames.front().Height());  // clear
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = n - 1 - k;
        std::ostringstream where;
        where << "output frame " << k << " (source frame " << i << "): ";
        if (ours.SelectActiveFrame(imaging::FrameDimensionTime, static_cast<std::uint32_t>(k)) !=
            imaging::Status::Ok)
            return Problem(where.str() + "does not decode");
        const imaging::Bitmap& got = ours.ActiveFrame();
        if (ours.FrameDelay(static_cast<std::uint32_t>(k)) != delays[i] || reference.delays[k] != delays[i])
            return Problem(where.str() + "delay differs");
        if (!testsupport::SamePicture(got, reference.frames[k]))
            return Problem(where.str() + "our decoder and giflib disagree");
        const testsupport::GifImageRecord* cleared =
            k > 0 && records[k - 1].disposal >= 2 ? &records[k - 1] : nullptr;
        if (ColoursToDraw(frames[i], previous, cleared, 255) <= 255) {
            if (!testsupport::SamePicture(got, frames[i])) return Problem(where.str() + "not exact");
        } else if (const double error = MeanError(got, frames[i]); error > kReducedMeanError) {
            where << "mean error " << error;
            return Problem(where.str());
        }
        previous = got;
    }
    return {};
}

}  // namespace fuzzcheck
