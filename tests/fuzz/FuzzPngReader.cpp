// libFuzzer entry for the PNG reader: any input gives a picture or an ImagingError.
// Read as a frame file, it gives what libpng gives whenever libpng reads it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "FuzzWorkDir.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/Error.h"
#include "imaging/files/FrameFile.h"
#include "imaging/base/FramePicture.h"
#include "imaging/png/PngCodec.h"

namespace {

const std::filesystem::path& WorkDir() { return FuzzWorkDir("png"); }

// The frame read of the kept file against libpng's read of the file by name.
void CompareFrameReads(const std::filesystem::path& input) {
    imaging::FramePicture byLibpng;
    bool libpngRead = true;
    try {
        imaging::ReadFramePng(input, byLibpng);
    } catch (const imaging::ImagingError&) {
        libpngRead = false;
    }
    static imaging::FrameFile file(WorkDir() / "frame.png");
    std::error_code error;
    file.Close();
    std::filesystem::copy_file(input, file.Path(), std::filesystem::copy_options::overwrite_existing, error);
    if (error) std::abort();
    imaging::FramePicture kept;
    try {
        imaging::ReadFramePng(file, kept);
    } catch (const imaging::ImagingError&) {
        if (libpngRead) std::abort();
        return;
    }
    if (kept.indexed && kept.indices.size() != kept.PixelCount()) std::abort();
    if (!libpngRead) return;  // only the parts libpng checks and the frame read never needs were damaged
    if (kept.width != byLibpng.width || kept.height != byLibpng.height || kept.indexed != byLibpng.indexed)
        std::abort();
    if (kept.indexed ? kept.indices != byLibpng.indices || kept.colours != byLibpng.colours ||
                           kept.colourCount != byLibpng.colourCount
                     : !(kept.rgba == byLibpng.rgba))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = WorkDir() / "input.png";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CompareFrameReads(input);
    imaging::Bitmap picture;
    try {
        picture = imaging::ReadPng(input);
    } catch (const imaging::ImagingError&) {
        return 0;
    }
    if (picture.Empty() ||
        picture.ByteSize() != picture.Stride() * static_cast<std::size_t>(picture.Height()))
        std::abort();
    // Reading again into the same bitmap reuses its memory and must give the same picture.
    imaging::Bitmap again = picture;
    imaging::ReadPng(input, again);
    if (!(again == picture)) std::abort();
    return 0;
}
