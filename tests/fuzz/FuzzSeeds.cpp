// Writes the hand-made part of the fuzzers' seed corpus into a folder: GIFs
// of the kinds the tests build in code (transparency, each disposal, local
// tables, interlacing, frames outside the screen, many colours) and PNGs of
// both kinds our PNG writer makes. scripts/fuzz.sh adds the public corpora.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/png/FramePngWriter.h"
#include "imaging/base/Pixel.h"
#include "imaging/png/PngCodec.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FrameRecipe;
using testsupport::GifRecipe;

// The multiplier is odd, so the products stay distinct in their low 24 bits and no colour repeats
// within a palette. Entry 0 is the seed itself: Palette(16, 1) starts with colour 1.
std::vector<std::uint32_t> Palette(std::uint32_t size, std::uint32_t seed) {
    std::vector<std::uint32_t> colours;
    for (std::uint32_t i = 0; i < size; ++i) colours.push_back((i * 2654435761u + seed) & 0xFFFFFF);
    return colours;
}

// Fills the frame row by row with indices below colours, so colours must be positive and no larger
// than the palette the frame is drawn with. The delay also shifts the pattern: delays 10 and 11
// with 16 colours start at index 10 and 11, so frames of one size still differ.
FrameRecipe Pattern(int left, int top, int width, int height, int colours, int delay) {
    FrameRecipe frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.delay = delay;
    for (int i = 0; i < width * height; ++i)
        frame.indices.push_back(static_cast<std::uint8_t>((i * 7 + delay) % colours));
    return frame;
}

// The string in each pair becomes the file name in main, so a repeated name would overwrite an
// earlier seed.
std::vector<std::pair<std::string, GifRecipe>> Gifs() {
    std::vector<std::pair<std::string, GifRecipe>> gifs;
    {
        GifRecipe numbered{6, 4, Palette(16, 1), 0, 0, {}};
        for (int i = 0; i < 5; ++i) numbered.frames.push_back(Pattern(0, 0, 6, 4, 16, 10 + i));
        gifs.emplace_back("numbered", numbered);
    }
    for (int disposal = 0; disposal <= 3; ++disposal) {
        GifRecipe clear{8, 8, Palette(4, 2), 0, 0, {}};
        clear.frames.push_back(Pattern(0, 0, 8, 8, 4, 5));
        for (int i = 0; i < 3; ++i) {
            // The parts sit at (0,0), (1,1) and (2,2), so each overlaps the one before and its
            // disposal shows. With delay 7 and 4 colours a row reads 3, 2, 1, 0, which makes its
            // third pixel the transparent one.
            FrameRecipe part = Pattern(i, i, 4, 4, 4, 7);
            part.transparentIndex = 1;
            part.disposal = disposal;
            clear.frames.push_back(part);
        }
        gifs.emplace_back("disposal" + std::to_string(disposal), clear);
    }
    {
        // The shared palette is empty, so each frame has to bring its own.
        GifRecipe local{9, 9, {}, 0, std::nullopt, {}};
        for (int i = 0; i < 3; ++i) {
            FrameRecipe frame = Pattern(0, 0, 9, 9, 8, i);
            frame.localPalette = Palette(8, static_cast<std::uint32_t>(i) * 99);
            frame.interlaced = i == 1;
            local.frames.push_back(frame);
        }
        gifs.emplace_back("local-interlaced", local);
    }
    {
        GifRecipe outside{5, 5, Palette(2, 3), 0, 0, {}};
        // Covers columns and rows 3 to 6 of a 5 by 5 screen: only its top left 2 by 2 pixels are
        // inside.
        outside.frames.push_back(Pattern(3, 3, 4, 4, 2, 0));
        outside.frames.push_back(Pattern(0, 0, 2, 2, 2, 3));
        gifs.emplace_back("outside", outside);
    }
    {
        // Two frames of 256 colours each, different ones: the writer needs local tables.
        GifRecipe many{16, 16, Palette(256, 4), 0, 0, {}};
        FrameRecipe a = Pattern(0, 0, 16, 16, 256, 1);
        for (int i = 0; i < 256; ++i) a.indices[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        many.frames.push_back(a);
        FrameRecipe b = a;
        // The indices stay those of the first frame; the seed one higher alone changes the colour
        // of every pixel.
        b.localPalette = Palette(256, 5);
        many.frames.push_back(b);
        gifs.emplace_back("many-colours", many);
    }
    return gifs;
}

// Times 3 is reversible modulo 256, and y and x are added to the other channels, so no two pixels
// share a colour at these sizes: 7 by 5 gives 35, which fit a palette, and 24 by 20 gives 480,
// which do not.
void Png(const std::filesystem::path& path, int width, int height, int colours, bool clear) {
    imaging::Bitmap picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = picture.Row(y) + static_cast<std::size_t>(x) * 4;
            const int c = (x * 31 + y * 17) % colours;
            p[0] = static_cast<std::uint8_t>(c * 3);
            p[1] = static_cast<std::uint8_t>(c * 5 + y);
            p[2] = static_cast<std::uint8_t>(c * 7 + x);
            // A clear pixel keeps its colour bytes: in palette.png the one at (1,1) has c = 48 %
            // 12 = 0 and holds 0, 1, 1 with alpha 0.
            p[3] = clear && c == 0 ? 0 : 255;
        }
    imaging::WritePng(path, picture);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zintaro_fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& [name, gifRecipe] : Gifs())
        testsupport::WriteFile(folder / (name + ".gif"), testsupport::BuildGif(gifRecipe));
    Png(folder / "palette.png", 7, 5, 12, true);
    Png(folder / "rgba.png", 24, 20, 400, true);
    Png(folder / "opaque.png", 3, 9, 3, false);
    // A frame file as the frame writer makes it (read without libpng).
    imaging::FramePicture frame;
    frame.MakeIndexed(6, 4);
    frame.colourCount = 5;
    for (int i = 0; i < frame.colourCount; ++i)
        frame.colours[static_cast<std::size_t>(i)] =
            i == 0 ? 0u : imaging::MakePixel(static_cast<std::uint8_t>(40 * i), 9, static_cast<std::uint8_t>(i), 255);
    // Runs 0, 2, 4, 1, 3 and repeats, so the indices stay below colourCount and use all five
    // entries, the all-zero entry 0 included.
    for (std::size_t i = 0; i < frame.indices.size(); ++i) frame.indices[i] = static_cast<std::uint8_t>(i * 7 % 5);
    imaging::FramePngWriter().Write(folder / "frame.png", frame);
    return 0;
}
