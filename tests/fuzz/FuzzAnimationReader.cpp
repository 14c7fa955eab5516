// libFuzzer entry for the animated PNG and WebP readers (FUZZ_APNG or
// FUZZ_WEBP picks one): any input gives frames or an ImagingError, never a
// crash; the frames walked backwards are those composed forwards; and the
// frames written again (APNG, lossless WebP) read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "FuzzWorkDir.h"
#include "imaging/anim/Animation.h"
#include "imaging/anim/AnimationFrames.h"
#include "imaging/base/Error.h"
#include "imaging/files/StdioFile.h"
#if defined(FUZZ_APNG)
#include "imaging/apng/ApngSource.h"
#include "imaging/apng/ApngWriter.h"
using Source = imaging::ApngSource;
constexpr const char* kTag = "apng";
#else
#include "imaging/webp/WebPSource.h"
#include "imaging/webp/WebPWriter.h"
using Source = imaging::WebPSource;
constexpr const char* kTag = "webp";
#endif

namespace {

// Inputs that would take long to compose are left alone.
constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 22;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Fully transparent pixels show nothing, whatever colour they hold.
void Normalize(imaging::Bitmap& b) {
    for (std::size_t i = 0; i < b.ByteSize(); i += 4)
        if (b.Data()[i + 3] == 0) b.Data()[i] = b.Data()[i + 1] = b.Data()[i + 2] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path dir = FuzzWorkDir(kTag);
    const std::filesystem::path input = dir / "input";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::unique_ptr<Source> source;
    try {
        source = std::make_unique<Source>(input);
    } catch (const imaging::ImagingError&) {
        return 0;
    }
    const std::uint32_t n = source->FrameCount();
    Check(n > 0);
    if (std::uint64_t{n} * static_cast<std::uint64_t>(source->Width()) * static_cast<std::uint64_t>(source->Height()) >
        kMostPixels)
        return 0;
    std::vector<imaging::Bitmap> forwards;
    try {
        source->Rewind();
        for (std::uint32_t i = 0; i < n; ++i) {
            source->ComposeNext();
            forwards.push_back(source->Canvas());
        }
    } catch (const imaging::ImagingError&) {
        return 0;  // a frame that cannot be decoded fails the file
    }
    imaging::AnimationFrames walk(*source);
    const std::filesystem::path output = dir / "output";
    try {
        imaging::FilePtr file = imaging::OpenFile(output, "wb");
        Check(file != nullptr);
#if defined(FUZZ_APNG)
        imaging::ApngWriter writer(file.get(), output, source->Width(), source->Height(), n, walk.Colours());
#else
        imaging::WebPWriter writer(file.get(), output, source->Width(), source->Height(), 0, {});
#endif
        for (std::uint32_t i = n; i-- > 0;) {
            walk.Present(i);
            Check(walk.Frame() == forwards[i]);
            writer.Add(walk.Frame(), source->Duration(i));
        }
        writer.Finish();
        Check(imaging::CloseFile(file));
    } catch (const imaging::ImagingError& e) {
        // Only a writer may refuse (a WebP canvas larger than libwebp encodes).
        Check(e.error().code == imaging::ErrorCode::WebPRefused);
        return 0;
    }
    Source again(output);
    again.Rewind();
#if !defined(FUZZ_APNG)
    // Identical neighbours become one frame with both durations.
    if (again.FrameCount() != n) return 0;
#endif
    Check(again.FrameCount() == n);
    for (std::uint32_t k = 0; k < n; ++k) {
        again.ComposeNext();
        imaging::Bitmap got = again.Canvas();
        imaging::Bitmap want = forwards[n - 1 - k];
        Normalize(got);
        Normalize(want);
        Check(got == want);
    }
    return 0;
}
