// libFuzzer entry for the PNG reader: any input gives a picture or an ImagingError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzWorkDir.h"
#include "imaging/Bitmap.h"
#include "imaging/Error.h"
#include "imaging/PngCodec.h"

namespace {

const std::filesystem::path& WorkDir() { return FuzzWorkDir("png"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = WorkDir() / "input.png";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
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
