/*
 * Decodes a GIF with giflib and composes one full canvas per image. The file is loaded into memory
 * first, and giflib pulls the bytes through ReadInput, whose cursor travels in UserData. DGifSlurp
 * reads all records before any drawing starts. The loop then draws each image over a canvas
 * carried from frame to frame, stores the result, and applies the disposal only afterwards, so
 * that it shows from the next frame on.
 */
#include "ReferenceGif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "TestSupport.h"

namespace testsupport {
namespace {

// The read position behind giflib's callback. It borrows the bytes, so the vector must outlive the
// open file; ReadComposedGif declares both before gif, which is therefore closed first.
struct Input {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
};

int ReadInput(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<Input*>(gif->UserData);
    // Hands out no more than is left: asked for 256 bytes with 10 remaining, it copies 10 and
    // returns 10, a short count that giflib takes as a failed read.
    const std::size_t n = std::min(static_cast<std::size_t>(length), in->bytes->size() - in->at);
    std::memcpy(out, in->bytes->data() + in->at, n);
    in->at += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

}  // namespace

ComposedGif ReadComposedGif(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = ReadFile(path);
    Input input{&bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, ReadInput, &error));
    if (!gif) throw std::runtime_error("giflib cannot open the file: " + std::string(GifErrorString(error)));
    if (DGifSlurp(gif.get()) != GIF_OK)
        throw std::runtime_error("giflib cannot read the file: " + std::string(GifErrorString(gif->Error)));

    ComposedGif out;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    imaging::Bitmap canvas(out.width, out.height);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        // The identifier and its data arrive as two neighbouring blocks, so a match needs a block
        // e + 1 to look into.
        for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = image.ExtensionBlocks[e];
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0) {
                const ExtensionBlock& data = image.ExtensionBlocks[e + 1];
                if (data.ByteCount >= 3 && data.Bytes[0] == 1)
                    out.loopCount = static_cast<std::uint16_t>(data.Bytes[1] | (data.Bytes[2] << 8));
            }
        }
        GraphicsControlBlock gcb{};
        // Zero would make palette index 0 transparent; this constant matches no index.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        // The result is not needed: an image without a control extension keeps disposal 0, delay 0
        // and no transparency.
        DGifSavedExtensionToGCB(gif.get(), i, &gcb);
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        if (!map) throw std::runtime_error("frame " + std::to_string(i) + " has no colour table");

        // Taken before drawing, for disposal 3 to put back below.
        const imaging::Bitmap before = canvas;
        const GifImageDesc& d = image.ImageDesc;
        for (int y = 0; y < d.Height; ++y) {
            for (int x = 0; x < d.Width; ++x) {
                const int cx = d.Left + x;
                const int cy = d.Top + y;
                if (cx >= out.width || cy >= out.height) continue;
                const int index = image.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
                if (index == gcb.TransparentColor) continue;
                // Tested after the transparent index, so a transparent index beyond the table is
                // skipped rather than refused.
                if (index >= map->ColorCount) throw std::runtime_error("index outside the colour table");
                std::uint8_t* p = canvas.Row(cy) + static_cast<std::size_t>(cx) * 4;
                p[0] = map->Colors[index].Red;
                p[1] = map->Colors[index].Green;
                p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        }
        out.frames.push_back(canvas);
        out.delays.push_back(gcb.DelayTime);
        // Clears the image's own rectangle, cut to the canvas, and leaves the rest of the canvas
        // standing.
        if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = d.Top; y < std::min(out.height, d.Top + d.Height); ++y)
                for (int x = d.Left; x < std::min(out.width, d.Left + d.Width); ++x)
                    std::memset(canvas.Row(y) + static_cast<std::size_t>(x) * 4, 0, 4);
        } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    return out;
}

}  // namespace testsupport
