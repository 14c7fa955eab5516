// Animated WebP: our composition of the demuxed frames against libwebp's own
// animation decoder (every dispose and blend, partly transparent pixels,
// lossless and lossy frames), the writer read back by it, hostile files.
#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/anim/AnimationFrames.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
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

struct MadeFrame {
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
std::vector<std::uint8_t> BuildWebP(int w, int h, const std::vector<MadeFrame>& frames) {
    WebPMux* mux = WebPMuxNew();
    std::vector<std::uint8_t*> encoded;
    for (const MadeFrame& f : frames) {
        std::uint8_t* out = nullptr;
        const std::size_t size =
            f.lossy ? WebPEncodeRGBA(f.picture.Data(), f.picture.Width(), f.picture.Height(),
                                     static_cast<int>(f.picture.Stride()), 60, &out)
                    : WebPEncodeLosslessRGBA(f.picture.Data(), f.picture.Width(), f.picture.Height(),
                                             static_cast<int>(f.picture.Stride()), &out);
        encoded.push_back(out);
        WebPMuxFrameInfo info{};
        info.bitstream = WebPData{out, size};
        info.x_offset = f.x;
        info.y_offset = f.y;
        info.duration = f.duration;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = f.disposeToBackground ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
        info.blend_method = f.blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    WebPMuxAnimParams params{0xFF00FF00u, 0};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, w, h), WEBP_MUX_OK);
    WebPData assembled;
    WebPDataInit(&assembled);
    EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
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

struct WrittenFrame {
    Bitmap picture;
    imaging::FrameDuration duration;
};

std::vector<std::uint8_t> WriteWebP(int w, int h, const std::vector<WrittenFrame>& frames,
                                    imaging::AnimationWriteSettings settings = {}) {
    TempDir dir;
    const auto path = dir / "out.webp";
    {
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        EXPECT_TRUE(file);
        imaging::WebPWriter writer(file.get(), path, w, h, 0x11223344u, settings);
        for (const WrittenFrame& f : frames) writer.Add(f.picture, f.duration);
        writer.Finish();
        EXPECT_TRUE(imaging::CloseFile(file));
    }
    return testsupport::ReadFile(path);
}

// The frames as the demuxer lists them: their rectangles and whether they blend.
struct ListedFrame {
    int x, y, width, height, duration;
    bool blend, hasAlpha, disposeToBackground;
};
std::vector<ListedFrame> ListFrames(const std::vector<std::uint8_t>& bytes, std::uint32_t* flags = nullptr) {
    std::vector<ListedFrame> list;
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr) return list;
    if (flags != nullptr) *flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    WebPIterator iter;
    if (WebPDemuxGetFrame(demux, 1, &iter)) {
        do {
            list.push_back({iter.x_offset, iter.y_offset, iter.width, iter.height, iter.duration,
                            iter.blend_method == WEBP_MUX_BLEND, iter.has_alpha != 0,
                            iter.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND});
        } while (WebPDemuxNextFrame(&iter));
        WebPDemuxReleaseIterator(&iter);
    }
    WebPDemuxDelete(demux);
    return list;
}

Bitmap Flat(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Bitmap picture(w, h);
    for (std::size_t i = 0; i < picture.ByteSize(); i += 4) {
        picture.Data()[i] = r;
        picture.Data()[i + 1] = g;
        picture.Data()[i + 2] = b;
        picture.Data()[i + 3] = a;
    }
    return picture;
}

void FillRect(Bitmap& picture, int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
              std::uint8_t a) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            std::uint8_t* p = picture.Row(y) + static_cast<std::size_t>(x) * 4;
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = a;
        }
}

TEST(WebPSourceTest, ComposesAsLibwebpsAnimationDecoder) {
    // Every dispose and blend, lossless and lossy, regions and whole frames,
    // in several random orders.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<MadeFrame> frames;
        for (int i = 0; i < 24; ++i) {
            MadeFrame f;
            const bool whole = random() % 6 == 0;
            f.picture = Noise(whole ? 20 : 8, whole ? 14 : 6, seed * 100 + static_cast<unsigned>(i));
            f.x = whole ? 0 : 2 * static_cast<int>(random() % 7);
            f.y = whole ? 0 : 2 * static_cast<int>(random() % 5);
            f.disposeToBackground = random() % 3 == 0;
            f.blend = random() % 2 == 0;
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
    std::vector<MadeFrame> frames(3);
    for (int i = 0; i < 3; ++i) frames[static_cast<std::size_t>(i)].picture = Noise(6, 6, static_cast<unsigned>(i));
    const std::vector<std::uint8_t> good = BuildWebP(6, 6, frames);
    std::vector<std::vector<std::uint8_t>> cases = {{}, {'R', 'I', 'F', 'F'}};
    for (std::size_t cut = 12; cut < good.size(); cut += 9)
        cases.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<std::uint8_t> flipped = good;
    for (std::size_t i = 40; i < flipped.size(); i += 13) flipped[i] ^= 0x5A;
    cases.push_back(flipped);
    for (const std::vector<std::uint8_t>& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        TempDir dir;
        testsupport::WriteFile(dir / "h.webp", bytes);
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

TEST(WebPWriterTest, RoundTripsExactlyThroughLibwebpsAnimationDecoder) {
    // Opaque changes (blended where smaller), transparency that comes and
    // goes, a small clear hole in an opaque scene, an identical frame (joined
    // into the one before), odd corners, durations in other units.
    const int w = 40, h = 30;
    std::vector<WrittenFrame> frames;
    Bitmap scene = Flat(w, h, 200, 30, 30, 255);
    frames.push_back({scene, {100, 1000}});
    FillRect(scene, 5, 7, 9, 5, 10, 200, 10, 255);  // an opaque patch at odd corners
    frames.push_back({scene, {40, 1000}});
    FillRect(scene, 13, 9, 8, 8, 0, 0, 0, 0);  // an 8 x 8 clear hole
    frames.push_back({scene, {1, 30}});        // 33 ms
    frames.push_back({scene, {7, 1000}});      // the same again
    FillRect(scene, 30, 20, 10, 10, 50, 60, 70, 128);  // partly transparent
    frames.push_back({scene, {250, 1000}});
    FillRect(scene, 0, 0, w, h, 0, 0, 0, 0);  // all clear
    frames.push_back({scene, {20, 1000}});
    frames.push_back({Noise(w, h, 9), {60, 1000}});
    const std::vector<std::uint8_t> bytes = WriteWebP(w, h, frames);

    const Decoded got = DecodeWithLibwebp(bytes);
    const std::vector<int> durations = {100, 40, 33 + 7, 250, 20, 60};
    const std::vector<std::size_t> shown = {0, 1, 2, 4, 5, 6};
    ASSERT_EQ(got.frames.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(Shown(got.frames[i]), Shown(frames[shown[i]].picture)) << "frame " << i;
        EXPECT_EQ(got.durations[i], durations[i]) << "frame " << i;
    }
    std::uint32_t flags = 0;
    const std::vector<ListedFrame> listed = ListFrames(bytes, &flags);
    ASSERT_EQ(listed.size(), shown.size());
    // Other readers look at the container's alpha flag and each frame's own.
    EXPECT_NE(flags & ALPHA_FLAG, 0u);
    EXPECT_NE(flags & ANIMATION_FLAG, 0u);
    EXPECT_TRUE(listed[2].hasAlpha);
    // Only what changed, from even corners.
    EXPECT_EQ(listed[1].x, 4);
    EXPECT_EQ(listed[1].y, 6);
    EXPECT_EQ(listed[1].width, 10);
    EXPECT_EQ(listed[1].height, 6);
    EXPECT_FALSE(listed[0].blend);
    for (const ListedFrame& f : listed) {
        EXPECT_EQ(f.x % 2, 0);
        EXPECT_EQ(f.y % 2, 0);
    }
}

TEST(WebPWriterTest, BlendsWhereItIsSmallerAndClearsWhereItMust) {
    // A thin opaque ring changing around an unchanged noisy middle: left
    // clear and blended, the middle costs nothing. A partly transparent
    // change within the frame before: that one is disposed to the
    // background and the change drawn after it, blended, as readers that
    // blend every frame show it. One outside it cannot be either.
    const int w = 48, h = 48;
    Bitmap scene = Noise(w, h, 5);
    for (std::size_t i = 3; i < scene.ByteSize(); i += 4) scene.Data()[i] = 255;
    std::vector<WrittenFrame> frames = {{scene, {50, 1000}}};
    FillRect(scene, 0, 0, w, 2, 1, 2, 3, 255);
    FillRect(scene, 0, h - 2, w, 2, 1, 2, 3, 255);
    FillRect(scene, 0, 0, 2, h, 1, 2, 3, 255);
    FillRect(scene, w - 2, 0, 2, h, 1, 2, 3, 255);
    frames.push_back({scene, {50, 1000}});
    FillRect(scene, 10, 10, 6, 6, 9, 9, 9, 100);
    frames.push_back({scene, {50, 1000}});
    FillRect(scene, 2, 2, 2, 2, 200, 0, 0, 255);
    frames.push_back({scene, {50, 1000}});
    FillRect(scene, 30, 30, 4, 4, 0, 0, 0, 0);
    frames.push_back({scene, {50, 1000}});
    const std::vector<std::uint8_t> bytes = WriteWebP(w, h, frames);
    const std::vector<ListedFrame> listed = ListFrames(bytes);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_TRUE(listed[1].blend);
    EXPECT_TRUE(listed[1].disposeToBackground);
    EXPECT_TRUE(listed[2].blend);
    EXPECT_FALSE(listed[2].disposeToBackground);
    EXPECT_EQ(listed[3].width, 2);
    EXPECT_FALSE(listed[3].disposeToBackground);
    EXPECT_FALSE(listed[4].blend);
    const Decoded got = DecodeWithLibwebp(bytes);
    ASSERT_EQ(got.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(Shown(got.frames[i]), Shown(frames[i].picture)) << i;
}

// A view into the Mandelbrot set, scale wide around a point on its edge,
// coloured smoothly by how soon each point escapes: a picture of many
// colours in gradients, like a rendered animation's frames.
Bitmap MandelbrotView(int w, int h, double scale) {
    Bitmap b(w, h);
    const double centreX = -0.743643887, centreY = 0.131825904;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double cx = centreX + (x - w / 2.0) * scale / w;
            const double cy = centreY + (y - h / 2.0) * scale / w;
            double zx = 0, zy = 0;
            int n = 0;
            while (n < 96 && zx * zx + zy * zy < 4) {
                const double t = zx * zx - zy * zy + cx;
                zy = 2 * zx * zy + cy;
                zx = t;
                ++n;
            }
            std::uint8_t* p = b.Row(y) + static_cast<std::size_t>(x) * 4;
            const double v = n + 1 - std::log2(std::log2(zx * zx + zy * zy + 1.0001) + 1);
            const bool inside = n == 96;
            p[0] = inside ? 0 : static_cast<std::uint8_t>(127 + 127 * std::sin(0.21 * v));
            p[1] = inside ? 0 : static_cast<std::uint8_t>(127 + 127 * std::sin(0.13 * v + 1));
            p[2] = inside ? 0 : static_cast<std::uint8_t>(127 + 127 * std::sin(0.08 * v + 2));
            p[3] = 255;
        }
    return b;
}

// libwebp's own animation encoder at its defaults, lossless: what other
// tools write (ImageMagick's WebP writer among them).
std::size_t LibwebpAnimationBytes(int w, int h, const std::vector<WrittenFrame>& frames) {
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
    EXPECT_NE(encoder, nullptr);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    int timestamp = 0;
    for (const WrittenFrame& f : frames) {
        WebPPicture picture;
        EXPECT_TRUE(WebPPictureInit(&picture));
        picture.use_argb = 1;
        picture.width = w;
        picture.height = h;
        EXPECT_TRUE(WebPPictureImportRGBA(&picture, f.picture.Data(), w * 4));
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += static_cast<int>(f.duration.numerator * 1000 / f.duration.denominator);
    }
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    const std::size_t size = data.size;
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return size;
}

TEST(WebPWriterTest, LosslessIsNoLargerThanLibwebpsAnimationEncoder) {
    // A zoom: most pixels change every frame, in gradients of many colours;
    // the same in 256 colours, as a GIF made into a WebP has them; a pan
    // over noise with a still band, which lies inside the changed rectangle;
    // a zoom so slow that many pixels keep their colour from frame to frame.
    struct Case {
        const char* name;
        int w, h;
        std::vector<WrittenFrame> frames;
    };
    std::vector<Case> cases = {{"zoom", 160, 120, {}}, {"zoom in 256 colours", 160, 120, {}},
                               {"pan with a still band", 96, 72, {}}, {"slow zoom", 96, 72, {}}};
    double scale = 0.02;
    for (int i = 0; i < 12; ++i, scale *= 0.93) {
        Bitmap view = MandelbrotView(160, 120, scale);
        cases[0].frames.push_back({view, {40, 1000}});
        for (std::size_t k = 0; k < view.ByteSize(); k += 4) {
            view.Data()[k] &= 0xE0;
            view.Data()[k + 1] &= 0xE0;
            view.Data()[k + 2] &= 0xC0;
        }
        cases[1].frames.push_back({view, {40, 1000}});
    }
    scale = 0.005;
    for (int i = 0; i < 10; ++i, scale *= 0.995) cases[3].frames.push_back({MandelbrotView(96, 72, scale), {40, 1000}});
    Bitmap wide = Noise(96 + 40, 72, 21);
    for (std::size_t i = 3; i < wide.ByteSize(); i += 4) wide.Data()[i] = 255;
    for (int i = 0; i < 10; ++i) {
        Bitmap frame(96, 72);
        for (int y = 0; y < 72; ++y) {
            const int shift = y >= 24 && y < 48 ? 0 : 4 * i;
            std::copy(wide.Row(y) + static_cast<std::size_t>(shift) * 4,
                      wide.Row(y) + static_cast<std::size_t>(shift + 96) * 4, frame.Row(y));
        }
        cases[2].frames.push_back({frame, {40, 1000}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = WriteWebP(c.w, c.h, c.frames);
        EXPECT_LE(bytes.size(), LibwebpAnimationBytes(c.w, c.h, c.frames));
        const Decoded got = DecodeWithLibwebp(bytes);
        ASSERT_EQ(got.frames.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(got.frames[i], c.frames[i].picture) << "frame " << i;
    }
}

TEST(WebPWriterTest, APaletteFrameIsNotBlendedIntoMoreColoursThanAPaletteHolds) {
    // Every one of 256 colours on the canvas, and half its pixels changed:
    // blended, its unchanged pixels left clear would be a 257th colour.
    const int w = 64, h = 32;
    Bitmap scene(w, h);
    const auto paint = [](std::uint8_t* p, unsigned colour) {
        colour %= 256;
        p[0] = static_cast<std::uint8_t>(colour * 37);
        p[1] = static_cast<std::uint8_t>(colour * 101);
        p[2] = static_cast<std::uint8_t>(colour);
        p[3] = 255;
    };
    // Even pixels change from colour j + 128 to j, odd ones stay.
    for (int i = 0; i < w * h; ++i)
        paint(scene.Data() + static_cast<std::size_t>(i) * 4, static_cast<unsigned>(i % 2 == 0 ? i / 2 + 128 : i));
    std::vector<WrittenFrame> frames = {{scene, {50, 1000}}};
    for (int i = 0; i < w * h; i += 2) paint(scene.Data() + static_cast<std::size_t>(i) * 4, static_cast<unsigned>(i / 2));
    frames.push_back({scene, {50, 1000}});
    const std::vector<std::uint8_t> bytes = WriteWebP(w, h, frames);
    const std::vector<ListedFrame> listed = ListFrames(bytes);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[1].blend);
    EXPECT_FALSE(listed[1].hasAlpha);
    const Decoded got = DecodeWithLibwebp(bytes);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[1], frames[1].picture);
}

TEST(WebPWriterTest, SpritesOnAClearCanvasAreDrawnWhereTheyAre) {
    // A sprite moving over a clear canvas: each frame clears the one
    // before and draws the sprite where it is now, no more.
    const int w = 64, h = 64;
    std::vector<WrittenFrame> frames;
    for (int i = 0; i < 6; ++i) {
        Bitmap scene = Flat(w, h, 0, 0, 0, 0);
        FillRect(scene, 8 * i + 1, 5 * i + 1, 7, 7, 250, static_cast<std::uint8_t>(40 * i), 20, 255);
        frames.push_back({scene, {40, 1000}});
    }
    const std::vector<std::uint8_t> bytes = WriteWebP(w, h, frames);
    const Decoded got = DecodeWithLibwebp(bytes);
    ASSERT_EQ(got.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(Shown(got.frames[i]), Shown(frames[i].picture)) << i;
    const std::vector<ListedFrame> listed = ListFrames(bytes);
    ASSERT_EQ(listed.size(), frames.size());
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_TRUE(listed[i - 1].disposeToBackground) << i;
        EXPECT_TRUE(listed[i].blend) << i;
        EXPECT_LE(listed[i].width, 8) << i;
        EXPECT_LE(listed[i].height, 8) << i;
    }
}

TEST(WebPWriterTest, LossyAtAQualityKeepsTimingAndTransparency) {
    const int w = 32, h = 24;
    Bitmap scene = Flat(w, h, 120, 140, 160, 255);
    std::vector<WrittenFrame> frames = {{scene, {30, 1000}}};
    FillRect(scene, 8, 8, 8, 8, 0, 0, 0, 0);
    frames.push_back({scene, {70, 1000}});
    FillRect(scene, 20, 2, 6, 6, 250, 250, 10, 255);
    frames.push_back({scene, {90, 1000}});
    imaging::AnimationWriteSettings settings;
    settings.quality = 80;
    const std::vector<std::uint8_t> bytes = WriteWebP(w, h, frames, settings);
    std::uint32_t flags = 0;
    const std::vector<ListedFrame> listed = ListFrames(bytes, &flags);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_NE(flags & ALPHA_FLAG, 0u);
    const Decoded got = DecodeWithLibwebp(bytes);
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.durations, (std::vector<int>{30, 70, 90}));
    for (std::size_t i = 0; i < 3; ++i) {
        // Alpha is kept exactly, colours within the loss of the quality.
        for (std::size_t k = 0; k < frames[i].picture.ByteSize(); k += 4) {
            ASSERT_EQ(got.frames[i].Data()[k + 3], frames[i].picture.Data()[k + 3]) << i << " " << k;
            if (frames[i].picture.Data()[k + 3] == 0) continue;
            for (std::size_t c = 0; c < 3; ++c)
                ASSERT_NEAR(got.frames[i].Data()[k + c], frames[i].picture.Data()[k + c], 24) << i << " " << k;
        }
    }
}

TEST(WebPWriterTest, EncodedBytesGrowWithEveryFrameAsTheFileDoes) {
    const int w = 24, h = 16;
    TempDir dir;
    const auto path = dir / "out.webp";
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    imaging::WebPWriter writer(file.get(), path, w, h, 0, {});
    std::uint64_t before = writer.EncodedBytes();
    for (unsigned i = 0; i < 6; ++i) {
        writer.Add(Noise(w, h, 40 + i), {50, 1000});
        EXPECT_GT(writer.EncodedBytes(), before) << i;
        ASSERT_EQ(std::fflush(file.get()), 0);
        EXPECT_EQ(std::filesystem::file_size(path), writer.EncodedBytes()) << i;
        before = writer.EncodedBytes();
    }
    writer.Finish();
    ASSERT_TRUE(imaging::CloseFile(file));
    EXPECT_EQ(std::filesystem::file_size(path), before);
    EXPECT_EQ(DecodeWithLibwebp(testsupport::ReadFile(path)).frames.size(), 6u);
}

TEST(WebPWriterTest, ALongFrameStaysInOneFrameOfTheFile) {
    // Longer than an ANMF duration holds (24 bits of milliseconds).
    const int w = 8, h = 8;
    const std::vector<WrittenFrame> frames = {{Noise(w, h, 1), {20000, 1}}, {Noise(w, h, 2), {5, 1000}}};
    const Decoded got = DecodeWithLibwebp(WriteWebP(w, h, frames));
    ASSERT_GE(got.frames.size(), 3u);
    int total = 0;
    for (std::size_t i = 0; i + 1 < got.frames.size(); ++i) {
        EXPECT_EQ(Shown(got.frames[i]), Shown(frames[0].picture));
        total += got.durations[i];
    }
    EXPECT_EQ(total, 20000000);
    EXPECT_EQ(got.durations.back(), 5);
}

TEST(WebPWriterTest, AStopReachesInsideAFramesEncoding) {
    // Fewer rows than the writer's own loops count between looks: only the
    // frame encoder's progress asks.
    const int w = 300, h = 100;
    TempDir dir;
    const auto path = dir / "out.webp";
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    imaging::WebPWriter writer(file.get(), path, w, h, 0, {});
    int asked = 0;
    writer.SetProgress([&asked] { return ++asked < 3; });
    const std::optional<imaging::Error> error = testsupport::ErrorOf([&] { writer.Add(Noise(w, h, 3), {10, 1000}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
    EXPECT_EQ(asked, 3);
}

#ifndef _WIN32
TEST(WebPWriterTest, RefusesAnOutputItCannotGoBackIn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* pipeEnd = ::fdopen(fds[1], "wb");
    ASSERT_NE(pipeEnd, nullptr);
    const std::optional<imaging::Error> error =
        testsupport::ErrorOf([&] { imaging::WebPWriter writer(pipeEnd, "pipe", 4, 4, 0, {}); });
    std::fclose(pipeEnd);
    ::close(fds[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, imaging::ErrorCode::WebPRefused);
}
#endif

// Where a small animated WebP's chunks begin, to cut it at chosen places.
struct ChunkAt {
    std::string fourcc;
    std::size_t at;    // the chunk's header
    std::size_t size;  // its payload
};
std::vector<ChunkAt> TopChunks(const std::vector<std::uint8_t>& bytes) {
    std::vector<ChunkAt> chunks;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::size_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::size_t{bytes[at + 7]} << 24;
        chunks.push_back({std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4),
                          at, size});
        at += 8 + size + (size & 1);
    }
    return chunks;
}

std::vector<MadeFrame> CutTableFrames() {
    std::vector<MadeFrame> frames(4);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].picture = Noise(10, 8, static_cast<unsigned>(70 + i));
        frames[i].duration = 30 + static_cast<int>(i);
        frames[i].lossy = i == 2;  // ALPH and VP8 chunks
    }
    return frames;
}

TEST(WebPSourceTest, ACutFileIsDamageWhereverItIsCut) {
    const std::vector<std::uint8_t> good = BuildWebP(10, 8, CutTableFrames());
    const Decoded want = DecodeWithLibwebp(good);
    ASSERT_EQ(want.frames.size(), 4u);
    const std::vector<ChunkAt> chunks = TopChunks(good);
    ASSERT_EQ(chunks.size(), 6u);  // VP8X, ANIM, four ANMF
    ASSERT_EQ(chunks[2].fourcc, "ANMF");
    using Kind = imaging::SourceDamage::Kind;
    struct CutCase {
        const char* name;
        std::size_t cut;
        bool readable;
        Kind kind;
        std::uint32_t image;  // the frame the damage names; frames read = image + 1
    };
    const std::vector<CutCase> cases = {
        {"inside the RIFF header", 10, false, Kind::FileEndsEarly, 0},
        {"inside VP8X", chunks[0].at + 12, false, Kind::FileEndsEarly, 0},
        {"inside ANIM", chunks[1].at + 9, false, Kind::FileEndsEarly, 0},
        {"at the first frame", chunks[2].at, false, Kind::FileEndsEarly, 0},
        {"inside the first frame's data", chunks[2].at + 40, true, Kind::ImageEndsEarly, 0},
        {"at the second frame", chunks[3].at, true, Kind::FileEndsEarly, 0},
        {"inside the second frame's header", chunks[3].at + 12, true, Kind::FileEndsEarly, 0},
        {"inside the lossy frame's alpha", chunks[4].at + 8 + 16 + 12, true, Kind::ImageEndsEarly, 2},
        {"inside the lossy frame's picture", chunks[5].at - 10, true, Kind::ImageEndsEarly, 2},
        {"at the last frame", chunks[5].at, true, Kind::FileEndsEarly, 2},
        {"a byte before the end", good.size() - 1, true, Kind::ImageEndsEarly, 3},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testsupport::WriteFile(dir / "cut.webp",
                               std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.cut)));
        std::unique_ptr<WebPSource> source;
        const std::optional<imaging::Error> error =
            testsupport::ErrorOf([&] { source = std::make_unique<WebPSource>(dir / "cut.webp"); });
        if (!c.readable) {
            ASSERT_TRUE(error);
            EXPECT_FALSE(imaging::Describe(*error).empty());
            continue;
        }
        ASSERT_FALSE(error) << imaging::Describe(*error);
        ASSERT_EQ(source->FrameCount(), c.image + 1);
        ASSERT_TRUE(source->Damage());
        EXPECT_EQ(source->Damage()->kind, c.kind);
        EXPECT_EQ(source->Damage()->image, c.image);
        EXPECT_EQ(source->Damage()->expected, 0u);  // WebP announces no frame count
        // The whole frames are as the whole file shows them.
        imaging::AnimationFrames walk(*source);
        const std::uint32_t whole = c.kind == Kind::ImageEndsEarly ? c.image : c.image + 1;
        for (std::uint32_t i = source->FrameCount(); i-- > 0;) {
            walk.Present(i);
            if (i < whole) {
                EXPECT_EQ(Shown(walk.Frame()), Shown(want.frames[i])) << "frame " << i;
            }
        }
    }
    TempDir dir;
    testsupport::WriteFile(dir / "whole.webp", good);
    WebPSource whole(dir / "whole.webp");
    EXPECT_EQ(whole.FrameCount(), 4u);
    EXPECT_FALSE(whole.Damage());
}

TEST(WebPSourceTest, EveryPrefixFailsOrSaysItIsDamaged) {
    const std::vector<std::uint8_t> good = BuildWebP(10, 8, CutTableFrames());
    TempDir dir;
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        testsupport::WriteFile(dir / "cut.webp",
                               std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
        std::optional<imaging::SourceDamage> damage;
        const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
            WebPSource source(dir / "cut.webp");
            imaging::AnimationFrames walk(source);
            for (std::uint32_t i = source.FrameCount(); i-- > 0;) walk.Present(i);
            damage = source.Damage();
        });
        EXPECT_TRUE(error || damage);
    }
}

TEST(WebPSourceTest, ACutFramesRowsAreDrawnAsFarAsItsDataGoes) {
    // A lossless frame over the whole canvas cut halfway: the rows that
    // arrived are the whole file's, the rest is what was there before.
    MadeFrame first, second;
    first.picture = Flat(64, 64, 10, 20, 30, 255);
    second.picture = Noise(64, 64, 12);
    second.blend = false;
    const std::vector<std::uint8_t> good = BuildWebP(64, 64, {first, second});
    const std::vector<ChunkAt> chunks = TopChunks(good);
    ASSERT_EQ(chunks.size(), 4u);
    const std::size_t cut = chunks[3].at + (chunks[3].size * 3) / 5;
    TempDir dir;
    testsupport::WriteFile(dir / "cut.webp",
                           std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    WebPSource source(dir / "cut.webp");
    ASSERT_EQ(source.FrameCount(), 2u);
    ASSERT_TRUE(source.Damage());
    EXPECT_EQ(source.Damage()->kind, imaging::SourceDamage::Kind::ImageEndsEarly);
    source.ComposeNext();
    source.ComposeNext();
    const Bitmap got = Shown(source.Canvas());
    const Bitmap later = Shown(second.picture);
    int newRows = 0;
    bool seenOld = false;
    for (int y = 0; y < 64; ++y) {
        const bool isNew = std::memcmp(got.Row(y), later.Row(y), 64 * 4) == 0;
        const bool isOld = std::memcmp(got.Row(y), first.picture.Row(y), 64 * 4) == 0;
        ASSERT_TRUE(isNew || isOld) << y;
        if (isNew) {
            EXPECT_FALSE(seenOld) << y;  // the rows that arrived come first
            ++newRows;
        } else {
            seenOld = true;
        }
    }
    EXPECT_GT(newRows, 0);
    EXPECT_LT(newRows, 64);
}

TEST(WebPSourceTest, ReadsByTheRiffSize) {
    std::vector<MadeFrame> frames(2);
    frames[0].picture = Noise(6, 6, 1);
    frames[1].picture = Noise(6, 6, 2);
    const std::vector<std::uint8_t> good = BuildWebP(6, 6, frames);
    TempDir dir;
    // Padded far beyond what a WebP source reads into memory: only the RIFF
    // size is read, and the bytes after it are not looked at.
    const auto padded = dir / "padded.webp";
    testsupport::WriteFile(padded, good);
    std::filesystem::resize_file(padded, (std::uintmax_t{1} << 31) + (std::uintmax_t{1} << 20));
    int asked = 0;
    WebPSource source(padded, [&asked] { return ++asked > 0; });
    EXPECT_EQ(source.FrameCount(), 2u);
    EXPECT_FALSE(source.Damage());
    EXPECT_EQ(asked, 1);  // one piece read

    // A RIFF size larger than the file: a cut file, its frames all there.
    std::vector<std::uint8_t> longer = good;
    const std::uint32_t riff = longer[4] | longer[5] << 8 | longer[6] << 16 | std::uint32_t{longer[7]} << 24;
    for (int i = 0; i < 4; ++i) longer[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((riff + 100) >> (8 * i));
    testsupport::WriteFile(dir / "longer.webp", longer);
    WebPSource cut(dir / "longer.webp");
    EXPECT_EQ(cut.FrameCount(), 2u);
    ASSERT_TRUE(cut.Damage());
    EXPECT_EQ(cut.Damage()->kind, imaging::SourceDamage::Kind::FileEndsEarly);
    EXPECT_EQ(cut.Damage()->image, 1u);

    // A stop reaches the read.
    const std::optional<imaging::Error> error =
        testsupport::ErrorOf([&] { WebPSource stopped(padded, [] { return false; }); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
}

using testsupport::HelperLimit;

// Frames that take every way the writer has of drawing one: the first as it
// is, opaque changes blended or drawn as they are (many colours and few),
// a frame joined into the one before, partly transparent changes within
// the frame before (disposed to the background) and outside it, a frame
// longer than a frame of the file lasts, sprites on a clear canvas.
std::vector<WrittenFrame> EveryWayFrames(int w, int h) {
    std::vector<WrittenFrame> frames;
    Bitmap scene = Noise(w, h, 7);
    for (std::size_t i = 3; i < scene.ByteSize(); i += 4) scene.Data()[i] = 255;
    frames.push_back({scene, {40, 1000}});
    FillRect(scene, 0, 0, w, 2, 1, 2, 3, 255);
    FillRect(scene, 0, h - 2, w, 2, 1, 2, 3, 255);
    frames.push_back({scene, {40, 1000}});
    frames.push_back({scene, {30, 1000}});
    Bitmap patch = Noise(40, 30, 8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            std::uint8_t* p = scene.Row(10 + y) + static_cast<std::size_t>(10 + x) * 4;
            std::memcpy(p, patch.Row(y) + static_cast<std::size_t>(x) * 4, 3);
            p[3] = 255;
        }
    frames.push_back({scene, {40, 1000}});
    for (int x = 0; x < 30; x += 3) FillRect(scene, 50 + x, 20, 2, 20, 200, 10, static_cast<std::uint8_t>(x), 255);
    frames.push_back({scene, {40, 1000}});
    FillRect(scene, 54, 24, 6, 6, 9, 9, 9, 100);
    frames.push_back({scene, {40, 1000}});
    FillRect(scene, 2, h - 8, 4, 4, 0, 0, 0, 0);
    frames.push_back({scene, {20000, 1}});
    FillRect(scene, 20, 20, 8, 8, 255, 255, 0, 255);
    frames.push_back({scene, {40, 1000}});
    for (int i = 0; i < 3; ++i) {
        Bitmap sprites = Flat(w, h, 0, 0, 0, 0);
        FillRect(sprites, 8 * i + 1, 5 * i + 1, 7, 7, 250, static_cast<std::uint8_t>(40 * i), 20, 255);
        frames.push_back({sprites, {40, 1000}});
    }
    frames.push_back({Noise(w, h, 9), {40, 1000}});
    return frames;
}

// Writes frames through one bitmap, as the reversal hands them out: each
// overwritten as soon as it is added.
std::vector<std::uint8_t> WriteInOneBitmap(int w, int h, const std::vector<WrittenFrame>& frames,
                                           const imaging::AnimationWriteSettings& settings) {
    TempDir dir;
    const auto path = dir / "out.webp";
    {
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        EXPECT_TRUE(file);
        imaging::WebPWriter writer(file.get(), path, w, h, 0x11223344u, settings);
        Bitmap canvas(w, h);
        for (const WrittenFrame& f : frames) {
            canvas = f.picture;
            writer.Add(canvas, f.duration);
            std::memset(canvas.Data(), 0x5A, canvas.ByteSize());
        }
        writer.Finish();
        EXPECT_TRUE(imaging::CloseFile(file));
    }
    return testsupport::ReadFile(path);
}

// Frames encoded on helper threads while the next are made are written in
// their order, with the duration and dispose the frames after them set:
// the bytes are the same with no helper thread, one or many, whatever the
// memory the frames in flight may hold, and read back exactly.
TEST(WebPWriterTest, FramesInFlightGiveTheSameBytesWhateverTheThreads) {
    const int w = 96, h = 64;
    const std::vector<WrittenFrame> frames = EveryWayFrames(w, h);
    for (const bool lossy : {false, true}) {
        SCOPED_TRACE(lossy ? "lossy" : "lossless");
        imaging::AnimationWriteSettings settings;
        if (lossy) settings.quality = 60;
        std::vector<std::uint8_t> alone;
        {
            const HelperLimit helpers(16);
            alone = WriteInOneBitmap(w, h, frames, settings);
        }
        if (!lossy) {
            // Each frame libwebp shows is the frame shown at its start.
            const Decoded got = DecodeWithLibwebp(alone);
            ASSERT_GE(got.frames.size(), frames.size() - 1);
            std::uint64_t start = 0;
            for (std::size_t k = 0; k < got.frames.size(); ++k) {
                std::uint64_t end = 0;
                std::size_t shown = 0;
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    end += std::uint64_t{frames[i].duration.numerator} * 1000 / frames[i].duration.denominator;
                    if (start < end) {
                        shown = i;
                        break;
                    }
                }
                EXPECT_EQ(Shown(got.frames[k]), Shown(frames[shown].picture)) << k;
                start += static_cast<std::uint64_t>(got.durations[k]);
            }
        }
        struct Case {
            unsigned helpers;
            std::size_t inFlightBytes;
        };
        // The most a frame needs (one in flight at a time), room for a
        // fifth of the canvas (small changes fly, whole frames are encoded
        // at once), and for many.
        const auto whole = static_cast<std::size_t>(imaging::WebPWriter::MostFrameInFlightBytes(w, h));
        const auto fifth = static_cast<std::size_t>(imaging::WebPWriter::MostFrameInFlightBytes(w, h / 5));
        for (const Case c : {Case{0, whole}, Case{1, whole}, Case{2, whole}, Case{16, whole}, Case{2, fifth},
                             Case{16, whole * 8}}) {
            SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.inFlightBytes) + " bytes");
            const HelperLimit helpers(c.helpers);
            imaging::AnimationWriteSettings inFlight = settings;
            inFlight.framesInFlightBytes = c.inFlightBytes;
            EXPECT_EQ(WriteInOneBitmap(w, h, frames, inFlight), alone);
        }
    }
}

// A stop while earlier frames are still being encoded fails with Cancelled,
// and the writer ends without waiting on work it no longer needs.
TEST(WebPWriterTest, AStopWithFramesInFlightIsCancelled) {
    const HelperLimit helpers(16);
    const int w = 200, h = 160;  // rows enough for the writer's own loops to ask
    TempDir dir;
    const auto path = dir / "out.webp";
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    imaging::AnimationWriteSettings settings;
    settings.framesInFlightBytes = std::size_t{64} << 20;
    std::optional<imaging::Error> error;
    {
        imaging::WebPWriter writer(file.get(), path, w, h, 0, settings);
        for (unsigned i = 0; i < 4; ++i) writer.Add(Noise(w, h, 20 + i), {10, 1000});
        writer.SetProgress([] { return false; });
        error = testsupport::ErrorOf([&] {
            writer.Add(Noise(w, h, 30), {10, 1000});
            writer.Finish();
        });
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
}

}  // namespace
