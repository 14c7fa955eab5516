// The composed picture of a GIF while its frames are drawn one after another:
// colour tables, transparency, clipping to the screen, interlaced rows and the
// three disposals.
//
// The canvas normally holds 16-bit indices into a palette of the distinct
// colours met so far (filled from the colour tables, transparent included),
// which keeps it small to copy and store. A file whose canvas needs more
// than 65,535 colours at once switches that canvas to plain RGBA words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/gifread/CanvasPalette.h"
#include "imaging/gifread/GifIndex.h"

namespace imaging {

class GifCanvas {
public:
    void Init(int width, int height, const GifColourTable& global);
    // Back to the fully transparent canvas the first frame is drawn on.
    void Clear();
    // The same with indices into palette, one that a Clear of this canvas
    // made (and frames may have added colours to since).
    void Clear(std::shared_ptr<CanvasPalette> palette);

    int Width() const { return width_; }
    int Height() const { return height_; }
    std::size_t PixelCount() const { return pixels_; }
    bool Direct() const { return direct_; }
    const std::uint16_t* Indices() const { return indices_.data(); }
    std::uint16_t* Indices() { return indices_.data(); }
    const Pixel* Colours() const { return colours_.data(); }
    Pixel* Colours() { return colours_.data(); }
    const std::shared_ptr<CanvasPalette>& Palette() const { return palette_; }

    // Prepares the canvas for loading stored contents of either kind.
    void PrepareIndices(std::shared_ptr<CanvasPalette> palette);
    void PrepareColours();

    // Starts drawing a frame: maps its colour table (null: none), and saves
    // the area that restore-to-previous will put back. Returns false when
    // no pixel of the frame can land on the screen.
    bool BeginFrame(const GifFrameRecord& record, const GifImageHeader& image, const GifColourTable* table);
    // Receives the frame's pixels in file order; false once the visible part is complete.
    bool operator()(const std::uint8_t* pixels, std::size_t count);
    // Applies the frame's disposal: the result is the canvas the next frame is drawn on.
    void EndFrame();

private:
    static constexpr std::uint16_t kSkip = 0xFFFF;

    void MapTable(const GifColourTable* table, int transparentIndex);
    bool AddColours(const GifColourTable& table, std::size_t limit);
    void Compact();
    void SwitchToColours();
    void NextRow();
    template <class T>
    void ForEachRow(T&& action);

    int width_ = 0;
    int height_ = 0;
    std::size_t pixels_ = 0;
    bool direct_ = false;
    std::vector<std::uint16_t> indices_;
    std::vector<Pixel> colours_;

    GifColourTable global_;
    std::shared_ptr<CanvasPalette> palette_;
    std::size_t seedSize_ = 0;   // global colours plus transparent, the start of every palette
    std::size_t compactAt_ = 0;  // palette size that triggers dropping unused colours
    std::array<std::uint16_t, 256> globalMap_{};
    PaletteLookup lookup_;  // colour -> index in palette_

    // The frame being drawn.
    std::array<std::uint16_t, 256> map_{};
    // Set when the frame's table maps index i to palette entry i (the global
    // table usually does): pixels then go to the canvas without a lookup.
    bool identity_ = false;
    int identityCount_ = 0;         // table size: larger indices leave the canvas
    int identityTransparent_ = -1;  // the transparent index, or -1
    std::array<Pixel, 256> directMap_{};
    std::array<bool, 256> directSkip_{};
    GifDisposal disposal_ = GifDisposal::Keep;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;  // visible rectangle on the screen
    int frameLeft_ = 0, frameTop_ = 0, frameWidth_ = 0, frameHeight_ = 0;
    bool interlaced_ = false;
    int column_ = 0;
    int row_ = 0;  // rows received so far
    int y_ = 0;    // frame row the next pixels belong to
    int pass_ = 0;
    int rowsLeft_ = 0;  // visible rows still to come
    bool frameDone_ = true;
    std::vector<std::uint16_t> savedIndices_;
    std::vector<Pixel> savedColours_;
};

}  // namespace imaging
