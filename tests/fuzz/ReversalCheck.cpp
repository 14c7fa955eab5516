/*
 * Reverses one GIF with the engine and judges the file it writes against the source as the decoder
 * reads it. The source's frames and delays are collected first, then the engine runs, then the
 * output is read by the project's decoder, by giflib and as raw image records. Output frame k is
 * held against source frame n - 1 - k, with the output frame before it carried along, since what a
 * frame has to draw depends on what was on screen. The first broken promise ends the check with
 * its text; a result with neither text nor skip mark is a pass.
 */
#include "ReversalCheck.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Guid.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifwrite/GifWriter.h"
#include "reverse/ReverseEngine.h"
#include "reverse/ReverseHost.h"
#include "support/GifLayout.h"
#include "support/Pictures.h"
#include "support/ReferenceGif.h"
#include "support/TestSupport.h"

namespace fuzzcheck {
namespace {

// PSNR is compared to a tenth of a dB: the writer reduces the frame's
// rectangle, the check the whole picture, and libimagequant's palette for the
// same pixels can differ that little with their order.
constexpr double kPsnrSlack = 0.1;

// The engine reports progress to a host; the check needs none of it, so every call does nothing.
class SilentHost : public reverse::ReverseHost {
public:
    void FramesStarted(std::uint32_t) override {}
    void FrameDone(std::uint32_t, std::uint32_t) override {}
    void ProcessMessages() override {}
};

bool Clear(const std::uint8_t* p) { return p[3] == 0; }

// Packs a pixel as RGBA with alpha in the low byte: 1, 2, 3, 255 gives 0x010203ff. Clear pixels
// become 0 whatever their colour bytes hold, and no other pixel can be 0, because its alpha is
// not.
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
    // Counting ends once the limit is passed, so with a limit of 255 the result is at most 256,
    // meaning "too many" and not the real count.
    for (std::size_t i = 0; i < want.ByteSize() && colours.size() <= limit; i += 4) {
        const std::uint32_t c = Colour(want.Data() + i);
        // Four bytes a pixel and no gaps between rows: at width 10, byte 92 is pixel 23, which is
        // x 3, y 2.
        const int x = static_cast<int>(i / 4) % width;
        const int y = static_cast<int>(i / 4) / width;
        const imaging::FrameRect* r = cleared != nullptr ? &cleared->rect : nullptr;
        const bool inCleared =
            r != nullptr && x >= r->left && x < r->left + r->width && y >= r->top && y < r->top + r->height;
        // A clear pixel inside the cleared rectangle is already right, hence c != 0. One that was
        // visible before still counts through the first condition.
        if (c != Colour(before.Data() + i) || (inCleared && c != 0)) colours.insert(c);
    }
    return colours.size();
}

// PSNR over RGBA, transparent pixels as 0 (99 for equal pictures).
double Psnr(const std::vector<imaging::Pixel>& got, const std::vector<imaging::Pixel>& want) {
    double sum = 0;
    // Walks want's length, so got must hold at least as many pixels.
    for (std::size_t i = 0; i < want.size(); ++i) {
        const imaging::Rgba a = imaging::Channels(got[i]);
        const imaging::Rgba b = imaging::Channels(want[i]);
        const double d[4] = {double(a.r) - b.r, double(a.g) - b.g, double(a.b) - b.b, double(a.a) - b.a};
        sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3];
    }
    // Equal pictures would divide by zero, so they get a fixed high value that still compares as a
    // number.
    if (sum == 0 || want.empty()) return 99.0;
    // The peak is 255 in each of four channels. A picture off by 1 in every channel has a sum of 4
    // per pixel, which gives 10 * log10(65025), about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 * 4.0 * static_cast<double>(want.size()) / sum);
}

// The picture as the writer draws it alone, on a clear screen: reduced, and
// written loosely as every frame drawn in part is.
std::vector<imaging::Pixel> QuantizedAlone(const imaging::Bitmap& want, const std::filesystem::path& folder) {
    // The name is fixed and reused by each call, so checks running at the same time need separate
    // folders.
    const std::filesystem::path alone = folder / ".quantized-alone.gif";
    imaging::GifWriter writer;
    writer.Add(want, 0);
    writer.SaveToFile(alone);
    imaging::GifDecoder decoder(alone);
    decoder.SelectActiveFrame(imaging::FrameDimensionTime, 0);
    // The pixels are taken from the decoded file, so this picture has gone through the same writer
    // and decoder as the frame it is compared with.
    std::vector<imaging::Pixel> out = testsupport::WriterPixels(decoder.ActiveFrame());
    std::error_code ignored;
    std::filesystem::remove(alone, ignored);
    return out;
}

ReversalCheck Problem(const std::string& text) { return {false, text}; }

}  // namespace

ReversalCheck CheckReversal(const std::filesystem::path& source, const std::filesystem::path& outputFolder) {
    // The engine is given only the folder, so this must match the name it forms itself: a.gif
    // becomes Reverse-a.gif.
    const std::filesystem::path output = outputFolder / ("Reverse-" + source.filename().string());
    SilentHost host;
    reverse::ReverseEngine engine;

    // The source as our decoder reads it, frame by frame from the first.
    std::vector<imaging::Bitmap> frames;
    std::vector<int> delays;
    // Stays false without an image and turns false at the first frame that fails, so a source that
    // breaks off halfway counts as refused.
    bool decodes = false;
    {
        imaging::GifDecoder decoder(source);
        if (decoder.HasImage()) {
            const std::uint32_t count = decoder.GetFrameCount(imaging::FrameDimensionTime);
            // Widened before multiplying, as a 32-bit product could wrap and slip under the limit.
            // One frame of 1024 x 1024 is exactly at the limit and is checked; two are skipped.
            const std::uint64_t pixels = std::uint64_t{count} * static_cast<std::uint64_t>(decoder.Width()) *
                                         static_cast<std::uint64_t>(decoder.Height());
            if (pixels > kMaxSourcePixels) return {true, {}};
            decodes = true;
            for (std::uint32_t i = 0; i < count && decodes; ++i) {
                decodes = !testsupport::ErrorOf([&] { decoder.SelectActiveFrame(imaging::FrameDimensionTime, i); });
                // Also runs for a frame that failed, which does no harm: decodes is then false and
                // the lists are not read again.
                frames.push_back(decoder.ActiveFrame());
                delays.push_back(decoder.FrameDelay(i));
            }
        }
    }

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, outputFolder);
    if (!decodes) {
        if (result) return Problem("a source the decoder refuses was reversed");
        if (result.Reason().empty()) return Problem("a failure without a reason");
        if (std::filesystem::exists(output)) return Problem("a failed reversal left an output");
        return {};
    }
    if (!result.Written()) return Problem("the reversal failed: " + result.Reason());

    const std::size_t n = frames.size();
    imaging::GifDecoder ours(output);
    if (!ours.HasImage()) return Problem("our decoder refuses the output: " + ours.ErrorReason());
    if (ours.GetFrameCount(imaging::FrameDimensionTime) != n) return Problem("frame count differs");
    testsupport::ComposedGif reference;
    try {
        // A refusal by giflib arrives as an exception and is turned into a finding like the
        // others.
        reference = testsupport::ReadComposedGif(output);
    } catch (const std::exception& e) {
        return Problem(std::string("giflib refuses the output: ") + e.what());
    }
    if (reference.frames.size() != n) return Problem("giflib counts a different number of frames");
    // In a GIF's looping extension a count of 0 means without end.
    if (reference.loopCount != 0) return Problem("the output does not loop forever");

    // Disposal and rectangle can't be seen in composed pictures, so they come from the raw
    // records. The count is checked before records are indexed by frame number.
    const std::vector<testsupport::GifImageRecord> records =
        testsupport::ReadGifLayout(testsupport::ReadFile(output)).records;
    if (records.size() != n) return Problem("the output's image records do not match its frames");
    imaging::Bitmap previous(frames.front().Width(), frames.front().Height());  // clear
    for (std::size_t k = 0; k < n; ++k) {
        // With five frames, output 0 is source 4 and output 4 is source 0.
        const std::size_t i = n - 1 - k;
        std::ostringstream where;
        where << "output frame " << k << " (source frame " << i << "): ";
        if (testsupport::ErrorOf(
                [&] { ours.SelectActiveFrame(imaging::FrameDimensionTime, static_cast<std::uint32_t>(k)); }))
            return Problem(where.str() + "does not decode");
        const imaging::Bitmap& got = ours.ActiveFrame();
        if (ours.FrameDelay(static_cast<std::uint32_t>(k)) != delays[i] || reference.delays[k] != delays[i])
            return Problem(where.str() + "delay differs");
        if (!testsupport::SamePicture(got, reference.frames[k]))
            return Problem(where.str() + "our decoder and giflib disagree");
        // Disposal 2 restores the background and 3 the earlier picture; both count as clearing
        // here. The first output frame has nothing before it.
        const testsupport::GifImageRecord* cleared =
            k > 0 && records[k - 1].disposal >= 2 ? &records[k - 1] : nullptr;
        // 255 colours must come out exactly; from 256 on, only the PSNR comparison applies.
        if (ColoursToDraw(frames[i], previous, cleared, 255) <= 255) {
            if (!testsupport::SamePicture(got, frames[i])) return Problem(where.str() + "not exact");
        } else {
            const std::vector<imaging::Pixel> want = testsupport::WriterPixels(frames[i]);
            const std::vector<imaging::Pixel> shown = testsupport::WriterPixels(got);
            const double psnr = Psnr(shown, want);
            const double alone = Psnr(QuantizedAlone(frames[i], outputFolder), want);
            // With 38.0 dB for the frame alone, 37.95 passes and 37.8 fails.
            if (psnr + kPsnrSlack < alone) {
                where << "PSNR " << psnr << " dB, below the frame quantized alone (" << alone << " dB)";
                return Problem(where.str());
            }
        }
        // A pixel shown exactly stays exact unless the source changes it or
        // the frame before cleared its rectangle over it.
        if (k > 0) {
            // Source frame i + 1 is what the output frame before this one was meant to show. PSNR
            // is an average and would hide a single pixel getting worse, so pixels are also
            // compared one by one.
            const imaging::Bitmap& before = frames[i + 1];
            const int width = got.Width();
            for (std::size_t at = 0; at < got.ByteSize(); at += 4) {
                const int x = static_cast<int>(at / 4) % width;
                const int y = static_cast<int>(at / 4) / width;
                const imaging::FrameRect* r = cleared != nullptr ? &cleared->rect : nullptr;
                const bool inCleared = r != nullptr && x >= r->left && x < r->left + r->width && y >= r->top &&
                                       y < r->top + r->height;
                const imaging::Pixel now = testsupport::WriterPixel(frames[i].Data() + at);
                // In order: not cleared, shown exactly last time, unchanged in the source, and
                // wrong now.
                if (!inCleared &&
                    testsupport::WriterPixel(previous.Data() + at) ==
                        testsupport::WriterPixel(before.Data() + at) &&
                    testsupport::WriterPixel(before.Data() + at) == now &&
                    testsupport::WriterPixel(got.Data() + at) != now) {
                    where << "pixel " << x << "," << y << " was exact and is no longer, though the source keeps it";
                    return Problem(where.str());
                }
            }
        }
        // Copied only after all comparisons, because the next round needs the picture really
        // shown, not the one wanted.
        previous = got;
    }
    return {};
}

}  // namespace fuzzcheck
