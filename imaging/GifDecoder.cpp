// Placeholder until the decoder lands: every object holds no image.
#include "GifDecoder.h"

namespace imaging {

struct GifDecoder::Impl {
    std::string reason;
    Bitmap active;
};

GifDecoder::GifDecoder() : impl_(std::make_unique<Impl>()) {}
GifDecoder::GifDecoder(const std::filesystem::path&, ProgressCallback) : impl_(std::make_unique<Impl>()) {
    impl_->reason = "not a GIF file";
}
GifDecoder::~GifDecoder() = default;
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;
bool GifDecoder::HasImage() const { return false; }
const std::string& GifDecoder::ErrorReason() const { return impl_->reason; }
int GifDecoder::Width() const { return 0; }
int GifDecoder::Height() const { return 0; }
unsigned GifDecoder::GetFrameDimensionsCount() const { return 0; }
Status GifDecoder::GetFrameDimensionsList(Guid*, unsigned) const { return Status::NoImage; }
std::uint32_t GifDecoder::GetFrameCount(const Guid&) const { return 0; }
Status GifDecoder::SelectActiveFrame(const Guid&, std::uint32_t) { return Status::NoImage; }
const Bitmap& GifDecoder::ActiveFrame() const { return impl_->active; }
Status GifDecoder::Save(const std::filesystem::path&, const Guid&) const { return Status::NoImage; }
int GifDecoder::FrameDelay(std::uint32_t) const { return 0; }
std::optional<std::uint16_t> GifDecoder::LoopCount() const { return std::nullopt; }
bool GifDecoder::ActiveFrameHasTransparency() const { return false; }
void GifDecoder::Release() {}
void GifDecoder::SetProgressCallback(ProgressCallback) {}
std::uint64_t GifDecoder::DecodeCount() const { return 0; }

}  // namespace imaging
