// gif-decode-floor: reads GIF files with giflib (DGifSlurp) and composes
// every frame onto an RGBA canvas the way browsers do, nothing written: the
// least any reversal of the file must do, the time to compare ours with.
//
// The composition: the canvas starts transparent; a frame draws its pixels
// but the transparent index inside the canvas, from its own colour table or
// the global one; after it is shown, disposal 2 clears its rectangle to
// transparent and disposal 3 puts back the canvas as it was before the frame.
// Prints each file's frame count and a checksum of the shown frames, so the
// work cannot be skipped.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

struct FrameControl {
    int disposal = 0;
    int transparent = -1;
};

FrameControl ControlOf(const SavedImage& image) {
    FrameControl control;
    for (int k = 0; k < image.ExtensionBlockCount; ++k) {
        const ExtensionBlock& block = image.ExtensionBlocks[k];
        if (block.Function != GRAPHICS_EXT_FUNC_CODE) continue;
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(static_cast<std::size_t>(block.ByteCount), block.Bytes, &gcb) != GIF_OK) continue;
        control.disposal = gcb.DisposalMode;
        control.transparent = gcb.TransparentColor;
    }
    return control;
}

// Returns false when giflib cannot read the file.
bool DecodeFile(const char* path, std::uint32_t& frames, std::uint64_t& sum) {
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileName(path, &error));
    if (!gif) return false;
    // A damaged file still gives the frames read before the damage.
    const bool slurped = DGifSlurp(gif.get()) == GIF_OK;
    if (!slurped && gif->ImageCount == 0) return false;
    const int width = gif->SWidth;
    const int height = gif->SHeight;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint32_t> canvas(pixels, 0);
    std::vector<std::uint32_t> saved;
    std::uint32_t colours[256];
    for (int f = 0; f < gif->ImageCount; ++f) {
        const SavedImage& image = gif->SavedImages[f];
        if (image.RasterBits == nullptr) break;  // the image the damage is in
        const GifImageDesc& desc = image.ImageDesc;
        const FrameControl control = ControlOf(image);
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        std::fill(std::begin(colours), std::end(colours), 0xFF000000u);
        if (map != nullptr) {
            for (int c = 0; c < map->ColorCount && c < 256; ++c) {
                const GifColorType& rgb = map->Colors[c];
                colours[c] = 0xFF000000u | (std::uint32_t{rgb.Blue} << 16) | (std::uint32_t{rgb.Green} << 8) |
                             std::uint32_t{rgb.Red};
            }
        }
        if (control.disposal == DISPOSE_PREVIOUS) saved = canvas;
        // The frame's rectangle clipped to the canvas.
        const int left = std::max(0, desc.Left);
        const int top = std::max(0, desc.Top);
        const int right = std::min(width, desc.Left + desc.Width);
        const int bottom = std::min(height, desc.Top + desc.Height);
        for (int y = top; y < bottom; ++y) {
            const GifByteType* row = image.RasterBits + static_cast<std::size_t>(y - desc.Top) * desc.Width;
            std::uint32_t* out = canvas.data() + static_cast<std::size_t>(y) * width;
            for (int x = left; x < right; ++x) {
                const int index = row[x - desc.Left];
                if (index != control.transparent) out[x] = colours[index];
            }
        }
        // The frame is shown here.
        for (std::size_t k = 0; k < pixels; k += 4093) sum += canvas[k];
        ++frames;
        if (control.disposal == DISPOSE_BACKGROUND) {
            for (int y = top; y < bottom; ++y) {
                std::uint32_t* out = canvas.data() + static_cast<std::size_t>(y) * width;
                std::fill(out + left, out + right, 0u);
            }
        } else if (control.disposal == DISPOSE_PREVIOUS) {
            canvas.swap(saved);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gif-decode-floor FILE...\n");
        return 2;
    }
    int status = 0;
    for (int arg = 1; arg < argc; ++arg) {
        std::uint32_t frames = 0;
        std::uint64_t sum = 0;
        if (!DecodeFile(argv[arg], frames, sum)) {
            std::fprintf(stderr, "%s: not a GIF giflib reads\n", argv[arg]);
            status = 1;
            continue;
        }
        std::printf("%s: %u frames, sum %llu\n", argv[arg], frames, static_cast<unsigned long long>(sum));
    }
    return status;
}
