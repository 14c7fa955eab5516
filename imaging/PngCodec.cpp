/*
 * Both PNG entry points throw ImagingError unconditionally, touching neither the path nor any
 * bitmap.
 */
#include "PngCodec.h"

#include "ImagingError.h"

namespace imaging {

void WritePng(const std::filesystem::path&, const Bitmap&) { throw ImagingError("PNG writing is not built yet"); }
Bitmap ReadPng(const std::filesystem::path&) { throw ImagingError("PNG reading is not built yet"); }

}  // namespace imaging
