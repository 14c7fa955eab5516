// Animated WebP: our composition of the demuxed frames against libwebp's own
// animation decoder (every dispose and blend, partly transparent pixels,
// lossless and lossy frames), the writer read back by it, hostile files.
#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <random>
#include <string>
#include <vector>

#include "imaging/anim/AnimationFrames.h"
#include "imaging/base/Error.h"
#include "imaging/files/StdioFile.h"
#include "imaging/webp/WebPSource.h"
#include "imaging/webp/WebPWriter.h"
#include "support/TestSupport.h"

namespace {

using imaging::Bitmap;
using imaging::WebPSource;
using testsupport::TempDir;

// A picture of noise: some pixels clear, some partly transparent, most opaque.
Bitmap Noise(int w, int h, unsigned seed) {
    // The generator is seeded by the caller and its sequence is fixed by the C++ standard, so the
    // same seed gives the same picture on every run and a failing frame can be made again.
    std::mt19937 random(seed);
    Bitmap b(w, h);
    for (std::size_t i = 0; i < b.ByteSize(); i += 4) {
        for (int c = 0; c < 3; ++c) b.Data()[i + c] = static_cast<std::uint8_t>(random());
        const unsigned kind = random() % 4;
        // Kind 0 clears the pixel but leaves its random colour in place, kind 1 draws any alpha at
        // all, and kinds 2 and 3 are opaque. Colour left under a clear pixel is why pictures are
        // compared through Shown.
        b.Data()[i + 3] = kind == 0 ? 0 : kind == 1 ? static_cast<std::uint8_t>(random()) : 255;
    }
    return b;
}

struct SpecFrame {
    Bitmap picture;
    int x = 0, y = 0;  // even, as the format asks
    // What happens to this frame's rectangle once its time is over, before the next frame is
    // drawn; blend below is about how the frame itself is laid on the canvas.
    bool disposeToBackground = false;
    bool blend = true;
    int duration = 50;
    bool lossy = false;
};

// An animated WebP assembled frame by frame with libwebp's mux, so every
// dispose and blend is the one given.
std::vector<std::uint8_t> BuildWebP(int w, int h, const std::vector<SpecFrame>& frames) {
    WebPMux* mux = WebPMuxNew();
    std::vector<std::uint8_t*> encoded;
    for (const SpecFrame& f : frames) {
        std::uint8_t* out = nullptr;
        const std::size_t size =
            f.lossy ? WebPEncodeRGBA(f.picture.Data(), f.picture.Width(), f.picture.Height(),
                                     static_cast<int>(f.picture.Stride()), 60, &out)
                    : WebPEncodeLosslessRGBA(f.picture.Data(), f.picture.Width(), f.picture.Height(),
                                             static_cast<int>(f.picture.Stride()), &out);
        // The encoder allocates each buffer and we own it. The list keeps them so that they can be
        // released with WebPFree at the end.
        encoded.push_back(out);
        WebPMuxFrameInfo info{};
        info.bitstream = WebPData{out, size};
        info.x_offset = f.x;
        info.y_offset = f.y;
        info.duration = f.duration;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = f.disposeToBackground ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
        info.blend_method = f.blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        // The final 1 asks the mux to copy the bitstream, so the mux never depends on the buffers
        // in encoded.
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    // Loop count 0 means endless. The background colour is not zero, so a reader that painted
    // disposed areas with it would differ from libwebp's decoder, which clears them to
    // transparent.
    WebPMuxAnimParams params{0xFF00FF00u, 0};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    // The canvas is given outright, because small frames at random offsets need not reach its
    // right and bottom edges.
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, w, h), WEBP_MUX_OK);
    WebPData assembled;
    WebPDataInit(&assembled);
    EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
    // The assembled bytes belong to libwebp, so they are copied out before WebPDataClear frees
    // them.
    std::vector<std::uint8_t> bytes(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    for (std::uint8_t* p : encoded) WebPFree(p);
    return bytes;
}

// The two vectors run in parallel, one entry per shown frame. Both stay empty when libwebp refuses
// the file, so callers check the frame count before they index.
struct Decoded {
    std::vector<Bitmap> frames;
    std::vector<int> durations;
};

// libwebp's own animation decoder: the frames as viewers show them.
Decoded DecodeWithLibwebp(const std::vector<std::uint8_t>& bytes) {
    Decoded d;
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    // WebPData only points at the bytes. The vector has to outlive the decoder, which it does as
    // the caller's argument.
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (decoder == nullptr) return d;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    int previous = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        std::uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) break;
        Bitmap b(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height));
        // The pixel buffer belongs to the decoder and is overwritten by the next
        // WebPAnimDecoderGetNext, so each canvas is copied before the loop goes on.
        std::copy(pixels, pixels + b.ByteSize(), b.Data());
        d.frames.push_back(std::move(b));
        // libwebp reports when a frame ends, counted from the start, not how long it lasts.
        // Timestamps 10, 30, 60 become durations 10, 20, 30.
        d.durations.push_back(timestamp - previous);
        previous = timestamp;
    }
    WebPAnimDecoderDelete(decoder);
    return d;
}

// Fully transparent pixels show nothing, whatever colour they hold.
Bitmap Shown(Bitmap b) {
    // Works on its own copy of the picture and zeroes all four bytes where alpha is 0, so two
    // clear pixels with different hidden colours compare equal. Pixels with any alpha above 0 are
    // left exact.
    for (std::size_t i = 0; i < b.ByteSize(); i += 4)
        if (b.Data()[i + 3] == 0) std::fill(b.Data() + i, b.Data() + i + 4, std::uint8_t{0});
    return b;
}

TEST(WebPSourceTest, ComposesAsLibwebpsAnimationDecoder) {
    // Every dispose and blend, lossless and lossy, regions and whole frames,
    // in several random orders.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<SpecFrame> frames;
        for (int i = 0; i < 24; ++i) {
            SpecFrame f;
            const bool whole = random() % 6 == 0;
            f.picture = Noise(whole ? 20 : 8, whole ? 14 : 6, seed * 100 + static_cast<unsigned>(i));
            // Offsets are even and keep a small frame inside the 20 x 14 canvas: x is at most 12,
            // and 12 + 8 = 20; y is at most 8, and 8 + 6 = 14.
            f.x = whole ? 0 : 2 * static_cast<int>(random() % 7);
            f.y = whole ? 0 : 2 * static_cast<int>(random() % 5);
            f.disposeToBackground = random() % 3 == 0;
            f.blend = random() % 2 == 0;
            // Each frame has its own duration, 10 to 240, so a duration read from the wrong frame
            // shows.
            f.duration = 10 * (i + 1);
            f.lossy = random() % 4 == 0;
            frames.push_back(std::move(f));
        }
        const std::vector<std::uint8_t> bytes = BuildWebP(20, 14, frames);
        const Decoded want = DecodeWithLibwebp(bytes);
        ASSERT_EQ(want.frames.size(), frames.size());
        TempDir dir;
        testsupport::WriteFile(dir / "a.webp", bytes);
        WebPSource source(dir / "a.webp");
        ASSERT_EQ(source.FrameCount(), frames.size());
        imaging::AnimationFrames walk(source);
        // Frames are asked for from the last to the first, as a reversal needs them, though each
        // one may build on those before it. The test i-- > 0 compares before it decrements, so the
        // unsigned index visits 0 and then stops.
        for (std::uint32_t i = source.FrameCount(); i-- > 0;) {
            walk.Present(i);
            EXPECT_EQ(Shown(walk.Frame()), Shown(want.frames[i])) << "frame " << i;
            EXPECT_EQ(source.Duration(i).numerator, static_cast<std::uint32_t>(want.durations[i]));
        }
    }
}

TEST(WebPWriterTest, LosslessFramesReadBackExactly) {
    const int w = 18, h = 10;
    std::vector<Bitmap> pictures;
    Bitmap current = Noise(w, h, 3);
    for (int i = 0; i < 15; ++i) {
        const Bitmap patch = Noise(w, h, static_cast<unsigned>(100 + i));
        // Each picture changes about one pixel in seven of the one before, scattered over the
        // canvas: step 0 replaces pixels 0, 7, 14 and so on, step 1 replaces 6, 13, 20. Some
        // opaque pixels turn clear, which blending over the previous frame cannot produce.
        for (std::size_t k = 0; k < current.ByteSize(); k += 4)
            if ((k / 4 + static_cast<std::size_t>(i)) % 7 == 0) std::copy(patch.Data() + k, patch.Data() + k + 4, current.Data() + k);
        pictures.push_back(current);
    }
    TempDir dir;
    const auto path = dir / "out.webp";
    {
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        ASSERT_TRUE(file);
        imaging::WebPWriter writer(file.get(), path, w, h, 0, {});
        for (std::size_t i = 0; i < pictures.size(); ++i)
            writer.Add(pictures[i], {static_cast<std::uint32_t>(20 + i), 1000});
        // Finish and then CloseFile must both be done before the path is read back, or the bytes
        // read could be short of what was written.
        writer.Finish();
        ASSERT_TRUE(imaging::CloseFile(file));
    }
    // Read back by libwebp and not by our own reader, so a mistake shared by our writer and reader
    // cannot hide.
    const Decoded got = DecodeWithLibwebp(testsupport::ReadFile(path));
    ASSERT_EQ(got.frames.size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(Shown(got.frames[i]), Shown(pictures[i])) << "frame " << i;
        EXPECT_EQ(got.durations[i], static_cast<int>(20 + i));
    }
}

TEST(WebPSourceTest, HostileFilesFailCleanly) {
    std::vector<SpecFrame> frames(3);
    for (int i = 0; i < 3; ++i) frames[static_cast<std::size_t>(i)].picture = Noise(6, 6, static_cast<unsigned>(i));
    const std::vector<std::uint8_t> good = BuildWebP(6, 6, frames);
    std::vector<std::vector<std::uint8_t>> cases = {{}, {'R', 'I', 'F', 'F'}};
    // The cuts start after the 12 bytes of the RIFF header and go on every 9 bytes, so files end
    // inside chunk headers as well as inside frame data.
    for (std::size_t cut = 12; cut < good.size(); cut += 9)
        cases.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::uint8_t> flipped = good;
    // Damage starts at byte 40, which leaves the RIFF and VP8X headers whole, so a reader gets
    // past them and meets the broken bytes deeper in the file.
    for (std::size_t i = 40; i < flipped.size(); i += 13) flipped[i] ^= 0x5A;
    cases.push_back(flipped);
    for (const std::vector<std::uint8_t>& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        TempDir dir;
        testsupport::WriteFile(dir / "h.webp", bytes);
        // The source is opened and every frame composed within the call, so an error from either
        // stage is caught. No error is demanded, as a damaged file may still decode; one that is
        // raised must describe itself.
        const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
            WebPSource source(dir / "h.webp");
            imaging::AnimationFrames walk(source);
            for (std::uint32_t i = source.FrameCount(); i-- > 0;) walk.Present(i);
        });
        if (error) {
            EXPECT_FALSE(imaging::Describe(*error).empty());
        }
    }
}

// A canvas the container allows but libwebp cannot encode (a fuzzer's find):
// the frames read, and the writer refuses in words before any work.
TEST(WebPWriterTest, RefusesACanvasLargerThanWebPEncodes) {
    TempDir dir;
    const auto path = dir / "out.webp";
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    // The height of 10 is within bounds, so the width alone causes the refusal. Nothing but the
    // constructor runs, which shows that the refusal comes before any frame is added.
    const std::optional<imaging::Error> error =
        testsupport::ErrorOf([&] { imaging::WebPWriter writer(file.get(), path, 64272, 10, 0, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(imaging::Describe(*error),
              "libwebp could not encode the animation (the canvas is larger than the 16383 x 16383 pixels WebP "
              "can encode)");
#ifdef ZINTARO_FUZZ_DATA_DIR
    // Built only where the fuzz data folder is configured. Reading has to accept the same width
    // that the writer refuses above.
    const std::filesystem::path found = std::filesystem::path(ZINTARO_FUZZ_DATA_DIR) / "webp" / "too-wide-canvas.webp";
    WebPSource source(found);
    EXPECT_EQ(source.Width(), 64272);
    EXPECT_GT(source.FrameCount(), 0u);
#endif
}

}  // namespace
