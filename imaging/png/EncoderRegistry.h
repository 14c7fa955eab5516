// The list of image encoders the decoder can save through, looked up by MIME type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imaging/base/Guid.h"

namespace imaging {

struct ImageCodecInfo {
    Guid clsid;
    std::string formatDescription;  // e.g. "PNG"
    std::string mimeType;           // e.g. "image/png"
};

// Every encoder known to the imaging layer, in a fixed order.
const std::vector<ImageCodecInfo>& GetImageEncoders();

// Finds the encoder whose MIME type equals mimeType exactly. Fills clsid and
// returns its position; when none matches, clsid becomes all zero and -1 is returned.
int GetEncoderClsid(std::string_view mimeType, Guid& clsid);

// The fixed identifier of the PNG encoder.
extern const Guid PngEncoderId;

}  // namespace imaging
