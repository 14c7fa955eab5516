/*
 * Holds a fixed table with PNG as its one encoder and finds entries by a linear scan on MIME type.
 */
#include "imaging/png/EncoderRegistry.h"

namespace imaging {

// {557CF406-1A04-11D3-9A73-0000F81EF32E}: the identifier the platform gives its PNG encoder.
const Guid PngEncoderId{0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

const std::vector<ImageCodecInfo>& GetImageEncoders() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<ImageCodecInfo> encoders{
        {PngEncoderId, "PNG", "image/png"},
    };
    return encoders;
}

int GetEncoderClsid(std::string_view mimeType, Guid& clsid) {
    const auto& encoders = GetImageEncoders();
    for (std::size_t i = 0; i < encoders.size(); ++i) {
        // Case counts: "image/png" gives 0, "image/PNG" gives -1.
        if (encoders[i].mimeType == mimeType) {
            clsid = encoders[i].clsid;
            return static_cast<int>(i);
        }
    }
    clsid = Guid{};
    return -1;
}

}  // namespace imaging
