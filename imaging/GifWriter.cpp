// Placeholder until the writer lands.
#include "GifWriter.h"

#include "ImagingError.h"

namespace imaging {

struct GifWriter::Impl {
    std::size_t frames = 0;
};

GifWriter::GifWriter(std::filesystem::path) : impl_(std::make_unique<Impl>()) {}
GifWriter::~GifWriter() = default;
void GifWriter::Add(const Bitmap&, int) { ++impl_->frames; }
std::size_t GifWriter::FrameCount() const { return impl_->frames; }
void GifWriter::AddLoopExtension(std::uint16_t) {
    if (impl_->frames == 0) throw ImagingError("the GIF has no frame");
}
void GifWriter::SaveToFile(const std::filesystem::path&) { throw ImagingError("GIF writing is not built yet"); }

}  // namespace imaging
