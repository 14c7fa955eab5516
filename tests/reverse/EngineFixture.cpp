/*
 * Builds the GIF sources for the engine tests, gives each test its own temporary folder, and
 * judges an output file against its source. IsInFrameOrderOf is the main judge: it pairs output
 * frame k with source frame SourceFrameOf(k) and compares pictures and delays through our decoder,
 * then repeats this through ReferenceAgrees, and at last reads the block layout of the output's
 * raw bytes. The first mismatch ends the check and its message is what the test prints. A decoder
 * shows one active frame at a time, so a frame has to be selected before its picture is read.
 */
#include "EngineFixture.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "imaging/gifread/GifDecoder.h"
#include "imaging/base/Guid.h"
#include "support/ReferenceGif.h"
#include "support/TestSupport.h"

namespace enginetest {

namespace {

// The variable that names the temporary folder: TMPDIR on POSIX systems, TMP
// on Windows (the first that GetTempPathW reads).
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
void SetVariable(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
void UnsetVariable(const char* name) { ::_putenv_s(name, ""); }
#else
constexpr const char* kTempVariable = "TMPDIR";
// The last argument makes setenv replace a value that is already there; with 0 an existing TMPDIR
// would stay in force.
void SetVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void UnsetVariable(const char* name) { ::unsetenv(name); }
#endif

}  // namespace

// The old value is kept before the variable is changed, so that the destructor can put it back.
// The variable belongs to the whole process, so tests built on this fixture must not run side by
// side in threads of one process.
EngineTest::EngineTest() {
    if (const char* old = std::getenv(kTempVariable)) oldTmpdir_ = old;
    SetVariable(kTempVariable, tempFolder_.Path().string());
}

// A variable that was not set before is removed again, not left pointing at this test's folder,
// which later tests in the same process would otherwise pick up.
EngineTest::~EngineTest() {
    if (oldTmpdir_)
        SetVariable(kTempVariable, *oldTmpdir_);
    else
        UnsetVariable(kTempVariable);
}

// The name is taken as UTF-8 by way of u8string, so a name outside ASCII does not depend on the
// code page on Windows. It may contain subfolders, which are created first.
std::filesystem::path EngineTest::Write(const std::string& name, const testsupport::GifRecipe& gifRecipe) {
    const std::filesystem::path path =
        files_.Path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
    std::filesystem::create_directories(path.parent_path());
    testsupport::WriteFile(path, testsupport::BuildGif(gifRecipe));
    return path;
}

// Starts from NumberedGif and overwrites every index, the marked corner pixel included; the
// palette and the rest of each frame recipe stay.
testsupport::GifRecipe NoiseGif(int frames, int width, int height) {
    testsupport::GifRecipe gifRecipe = NumberedGif(frames, width, height);
    std::uint32_t seed = 12345;
    for (auto& frame : gifRecipe.frames)
        for (auto& index : frame.indices) {
            // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The
            // seed is fixed, so each run draws the same noise, and it carries on from frame to
            // frame, so the frames differ.
            seed = seed * 1103515245u + 12345u;
            // Takes the top byte, because the low bits of such a generator repeat after short
            // periods. The first step gives 3554416254, so the first index is 211.
            index = static_cast<std::uint8_t>(seed >> 24);
        }
    return gifRecipe;
}

// Width and height must be at least 1, since the first pixel of each frame is written below.
testsupport::GifRecipe NumberedGif(int frames, int width, int height) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = width;
    gifRecipe.height = height;
    // The blue channel is i itself, so all 256 colours are distinct whatever red and green wrap
    // to. Entry 3 has red 111, green 280 & 255 = 24 and blue 3.
    for (std::uint32_t i = 0; i < 256; ++i)
        gifRecipe.globalPalette.push_back(((i * 37) & 0xFF) << 16 | ((i * 91 + 7) & 0xFF) << 8 | i);
    for (int i = 0; i < frames; ++i) {
        // The last argument keeps frames apart after the fill repeats: frames 0 and 256 are both
        // filled with index 0, but pass 10 and 266.
        testsupport::FrameRecipe frame =
            testsupport::SolidFrame(width, height, static_cast<std::uint8_t>(i % 256), 10 + i);
        frame.indices[0] = static_cast<std::uint8_t>((i + 1) % 256);  // not symmetric, so a flip would show
        gifRecipe.frames.push_back(std::move(frame));
    }
    return gifRecipe;
}

// Counts distinct colours only until the limit is passed, so a result of limit + 1 means "more
// than limit", not an exact number. The callers here compare with 256, so their limit must not be
// lower than that.
std::size_t ColourCount(const imaging::Bitmap& picture, std::size_t limit) {
    std::unordered_set<std::uint32_t> colours;
    for (std::size_t i = 0; i < picture.ByteSize(); i += 4) {
        const std::uint8_t* p = picture.Data() + i;
        // All pixels with alpha 0 count as one colour, whatever their other bytes hold. Opaque
        // black becomes 0x000000FF, so it is not mixed up with them.
        const std::uint32_t rgba =
            p[3] == 0
                ? 0
                : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
        colours.insert(rgba);
        if (colours.size() > limit) break;
    }
    return colours.size();
}

namespace {

// The same comparison through the giflib-based reference reader: the output
// read by it must hold the source frames our decoder composed, and, where
// giflib reads the source too, the source frames it composes. A fault of our
// decoder that reads source and output alike cannot pass both.
::testing::AssertionResult ReferenceAgrees(const std::filesystem::path& source,
                                           const std::filesystem::path& output, reverse::FrameOrder order,
                                           double meanErrorBound) {
    testsupport::ComposedGif out;
    try {
        out = testsupport::ReadComposedGif(output);
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "reference reader cannot read the output: " << e.what();
    }
    std::optional<testsupport::ComposedGif> referenceSource;
    try {
        referenceSource = testsupport::ReadComposedGif(source);
    } catch (const std::exception&) {
        // Sources include damaged files that only our decoder recovers; then
        // the output is compared with our decoder's source frames alone.
    }
    imaging::GifDecoder src(source);
    const std::uint32_t n = src.GetFrameCount(imaging::FrameDimensionTime);
    const std::size_t m = out.frames.size();
    if (m != reverse::OutputFrameCount(n, order))
        return ::testing::AssertionFailure() << "reference reader: output has " << m << " frames, want "
                                             << reverse::OutputFrameCount(n, order);
    if (out.width != static_cast<int>(src.Width()) || out.height != static_cast<int>(src.Height()))
        return ::testing::AssertionFailure() << "reference reader: output is " << out.width << "x"
                                             << out.height;
    // A missing loop count fails just as a finite one does; 0 stands for looping forever.
    if (!out.loopCount || *out.loopCount != 0)
        return ::testing::AssertionFailure() << "reference reader: the output does not loop forever";
    // The reference's source frames are indexed by i below, up to n - 1, so they are used only
    // when it found exactly n of them, at the same size.
    const bool sourceAgrees = referenceSource && referenceSource->frames.size() == n &&
                              referenceSource->width == out.width && referenceSource->height == out.height;
    // The wanted picture decides how strict the comparison is. Up to 256 colours fit one GIF
    // palette, so the pictures must match; above that the frame had to be reduced, and only the
    // mean error is bounded.
    auto compare = [&](const imaging::Bitmap& got, const imaging::Bitmap& want, std::size_t k,
                       const char* what) -> ::testing::AssertionResult {
        if (ColourCount(want) <= 256) {
            if (!SamePicture(got, want))
                return ::testing::AssertionFailure()
                       << "reference reader: output frame " << k << " differs from " << what << " (mean error "
                       << MeanError(got, want) << ")";
        } else if (const double error = MeanError(got, want); error > meanErrorBound) {
            return ::testing::AssertionFailure() << "reference reader: output frame " << k << " against " << what
                                                 << ": mean error " << error;
        }
        return ::testing::AssertionSuccess();
    };
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t i = reverse::SourceFrameOf(static_cast<std::uint32_t>(k), n, order);
        if (testsupport::ErrorOf([&] { src.SelectActiveFrame(imaging::FrameDimensionTime, i); }))
            return ::testing::AssertionFailure() << "source frame " << i << " does not decode";
        if (auto r = compare(out.frames[k], src.ActiveFrame(), k, "our decoder's source frame"); !r) return r;
        // Delays are held against our decoder's reading of the source, even when the reference
        // reader could read the source too.
        if (out.delays[k] != static_cast<int>(src.FrameDelay(i)))
            return ::testing::AssertionFailure() << "reference reader: delay of output frame " << k << " is "
                                                 << out.delays[k] << ", want " << src.FrameDelay(i);
        if (sourceAgrees) {
            if (auto r = compare(out.frames[k], referenceSource->frames[i], k, "its own source frame"); !r)
                return r;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult IsReversalOf(const std::filesystem::path& source,
                                        const std::filesystem::path& output, double meanErrorBound) {
    return IsInFrameOrderOf(source, output, reverse::FrameOrder::Reversed, meanErrorBound);
}

::testing::AssertionResult IsInFrameOrderOf(const std::filesystem::path& source,
                                            const std::filesystem::path& output, reverse::FrameOrder order,
                                            double meanErrorBound) {
    imaging::GifDecoder src(source);
    imaging::GifDecoder out(output);
    // This has to come before ReferenceAgrees, which opens the source again without asking whether
    // it has an image.
    if (!src.HasImage())
        return ::testing::AssertionFailure() << "source does not decode: " << src.ErrorReason();
    if (!out.HasImage())
        return ::testing::AssertionFailure() << "output does not decode: " << out.ErrorReason();
    const std::uint32_t n = src.GetFrameCount(imaging::FrameDimensionTime);
    const std::uint32_t m = out.GetFrameCount(imaging::FrameDimensionTime);
    const std::uint32_t want = reverse::OutputFrameCount(n, order);
    if (m != want) return ::testing::AssertionFailure() << "frames: got " << m << ", want " << want;
    if (out.Width() != src.Width() || out.Height() != src.Height())
        return ::testing::AssertionFailure() << "size: got " << out.Width() << "x" << out.Height()
                                             << ", want " << src.Width() << "x" << src.Height();
    for (std::uint32_t k = 0; k < m; ++k) {
        // For a boomerang of 5 frames, k = 6 gives source frame 2, on the way back.
        const std::uint32_t i = reverse::SourceFrameOf(k, n, order);
        if (testsupport::ErrorOf([&] { out.SelectActiveFrame(imaging::FrameDimensionTime, k); }))
            return ::testing::AssertionFailure() << "output frame " << k << " does not decode";
        if (testsupport::ErrorOf([&] { src.SelectActiveFrame(imaging::FrameDimensionTime, i); }))
            return ::testing::AssertionFailure() << "source frame " << i << " does not decode";
        if (ColourCount(src.ActiveFrame()) <= 256) {
            if (!SamePicture(out.ActiveFrame(), src.ActiveFrame()))
                return ::testing::AssertionFailure()
                       << "output frame " << k << " differs from source frame " << i << " (mean error "
                       << MeanError(out.ActiveFrame(), src.ActiveFrame()) << ")";
        } else if (const double error = MeanError(out.ActiveFrame(), src.ActiveFrame());
                   error > meanErrorBound) {
            return ::testing::AssertionFailure()
                   << "output frame " << k << " (more than 256 colours): mean error " << error
                   << ", want at most " << meanErrorBound;
        }
        // Delays must match exactly, also for frames whose colours are judged by mean error.
        if (out.FrameDelay(k) != src.FrameDelay(i))
            return ::testing::AssertionFailure() << "delay of output frame " << k << ": got "
                                                 << out.FrameDelay(k) << ", want " << src.FrameDelay(i);
    }
    if (::testing::AssertionResult reference = ReferenceAgrees(source, output, order, meanErrorBound);
        !reference)
        return reference;
    // The layout is read from the file's bytes because decoded frames do not tell where the
    // looping extension stands.
    const GifLayout layout = ReadGifLayout(testsupport::ReadFile(output));
    if (!layout.valid || layout.records.size() != m)
        return ::testing::AssertionFailure()
               << "output blocks: valid " << layout.valid << ", images " << layout.records.size() << ", want " << m;
    // An absent loop count also compares unequal to 0, so an output without the extension fails
    // here and is reported as "none".
    if (layout.loopCount != 0 || !layout.loopBeforeFirstImage)
        return ::testing::AssertionFailure()
               << "looping extension: count "
               << (layout.loopCount ? std::to_string(*layout.loopCount) : "none") << ", before first image "
               << layout.loopBeforeFirstImage;
    return ::testing::AssertionSuccess();
}

// A folder that cannot be opened gives an empty list instead of an exception. Names are sorted
// because directory order is unspecified.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reports only names that are not expected; an expected file that is missing goes unnoticed, so a
// test must check its presence separately.
std::vector<std::string> Leftovers(const std::filesystem::path& folder,
                                   const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const std::string& name : NamesIn(folder))
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    return extra;
}

}  // namespace enginetest
