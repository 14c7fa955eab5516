/*
 * Composes GIF frames onto one canvas, translating pixel values through a map prepared for each
 * frame. BeginFrame clips the frame, maps its colours and saves what the Previous disposal must
 * restore; operator() then takes the pixels in chunks of any size, and EndFrame applies the
 * disposal, leaving the base for the next frame. Init comes first, because Clear and the palettes
 * build on its size and global table. The canvas lives in indices_ with palette_ or, when direct_
 * is set, in colours_; it changes form in Clear, the Prepare methods or MapTable, not while pixels
 * arrive.
 */
#include "imaging/gifread/GifCanvas.h"
#include "imaging/base/FreeMemory.h"

#include <algorithm>
#include <cstring>

namespace imaging {

namespace {

constexpr std::size_t kMaxPaletteSize = 0xFFFF;  // 0xFFFF itself marks "leave the pixel"
// A palette grows to this before the colours no longer on the canvas are
// dropped. Stored canvases keep their palette alive, so palettes stay small
// (64 KiB) unless the canvas itself needs more colours.
constexpr std::size_t kCompactAt = 16384;

// Alpha 255 keeps an opaque black apart from the transparent entry, which is the word 0.
Pixel Opaque(const std::uint8_t* rgb) { return MakePixel(rgb[0], rgb[1], rgb[2], 255); }

// Interlaced rows arrive in four passes: a frame 10 rows high sends rows 0, 8, then 4, then 2, 6,
// then 1, 3, 5, 7, 9.
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

}  // namespace

void GifCanvas::Init(int width, int height, const GifColourTable& global) {
    width_ = width;
    height_ = height;
    pixels_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    global_ = global;
    // Clear sizes the canvas from pixels_ and seeds the palette from global_, so both are set
    // before it.
    Clear();
}

void GifCanvas::Clear() {
    // Every palette starts with the global colours and transparent, so the
    // global table maps the same way into each of them.
    auto palette = std::make_shared<CanvasPalette>();
    palette_ = palette;
    lookup_.Rebuild(*palette);
    // Values beyond the global table keep kSkip and so leave the canvas untouched.
    globalMap_.fill(kSkip);
    for (int i = 0; i < global_.count; ++i) {
        const Pixel colour = Opaque(global_.rgb.data() + 3 * i);
        std::uint16_t index = lookup_.Find(colour);
        // Repeated colours share one entry: a table of black, white, black gives the map 0, 1, 0,
        // puts transparent at 2 and makes seedSize_ 3.
        if (index == PaletteLookup::kMissing) {
            index = static_cast<std::uint16_t>(palette->colours.size());
            palette->colours.push_back(colour);
            lookup_.Insert(colour, index);
        }
        globalMap_[static_cast<std::size_t>(i)] = index;
    }
    // Transparent goes after the table's colours, so a table without repeats maps each index to
    // itself and can take the identity path.
    palette->transparent = static_cast<std::uint16_t>(palette->colours.size());
    palette->colours.push_back(0);
    lookup_.Insert(0, palette->transparent);
    lookup_.SyncCount();
    seedSize_ = palette->colours.size();

    compactAt_ = kCompactAt;
    direct_ = false;
    FreeMemory(colours_);
    indices_.assign(pixels_, palette->transparent);
}

void GifCanvas::Clear(std::shared_ptr<CanvasPalette> palette) {
    // It begins with the same colours as a new one, so the global table maps
    // into it the same way.
    PrepareIndices(std::move(palette));
    std::fill(indices_.begin(), indices_.end(), palette_->transparent);
}

// Sets only the form and size: resize may leave old indices in place, so the caller must write
// every pixel before drawing. lookup_ may still describe another palette; AddColours checks that
// before using it.
void GifCanvas::PrepareIndices(std::shared_ptr<CanvasPalette> palette) {
    direct_ = false;
    FreeMemory(colours_);
    indices_.resize(pixels_);
    palette_ = std::move(palette);
    // MapTable clamps this: 10,000 colours give a limit of 20,000, 3 colours are raised to 16,384,
    // and 40,000 are held at 65,535.
    compactAt_ = 2 * palette_->colours.size();
}

void GifCanvas::PrepareColours() {
    direct_ = true;
    FreeMemory(indices_);
    colours_.resize(pixels_);
}

// Fills map_ for the table, appending colours the palette lacks. Entries are never moved, so
// indices in canvases sharing the palette stay valid. On false, map_ is only partly filled and the
// colours added so far remain, so the caller must start the mapping again.
bool GifCanvas::AddColours(const GifColourTable& table, std::size_t limit) {
    if (!lookup_.Covers(*palette_)) lookup_.Rebuild(*palette_);
    auto& colours = palette_->colours;
    for (int i = 0; i < table.count; ++i) {
        const Pixel colour = Opaque(table.rgb.data() + 3 * i);
        std::uint16_t index = lookup_.Find(colour);
        if (index == PaletteLookup::kMissing) {
            // Checked only for a colour that is new, so a full palette still accepts a table whose
            // colours it already has.
            if (colours.size() >= limit) return false;
            index = static_cast<std::uint16_t>(colours.size());
            colours.push_back(colour);
            lookup_.Insert(colour, index);
        }
        map_[static_cast<std::size_t>(i)] = index;
    }
    return true;
}

void GifCanvas::Compact() {
    // A new palette with the initial colours and only the colours still on the canvas;
    // canvases stored earlier keep the old one.
    const auto& old = palette_->colours;
    // kSkip marks a colour not yet placed. With 3 initial colours, canvas indices 7, 2, 7, 5
    // become 3, 2, 3, 4: the initial ones keep their numbers, which keeps globalMap_ valid, and
    // the others are numbered as they are met.
    std::vector<std::uint16_t> remap(old.size(), kSkip);
    for (std::size_t i = 0; i < seedSize_; ++i) remap[i] = static_cast<std::uint16_t>(i);
    auto fresh = std::make_shared<CanvasPalette>();
    fresh->colours.assign(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(seedSize_));
    fresh->transparent = palette_->transparent;
    for (std::uint16_t& index : indices_) {
        std::uint16_t& target = remap[index];
        if (target == kSkip) {
            target = static_cast<std::uint16_t>(fresh->colours.size());
            fresh->colours.push_back(old[index]);
        }
        index = target;
    }
    // Replaced only after the loop, because old refers into the palette being let go.
    palette_ = std::move(fresh);
    lookup_.Rebuild(*palette_);
}

void GifCanvas::SwitchToColours() {
    const auto& colours = palette_->colours;
    colours_.resize(pixels_);
    // The indices are needed until every pixel is expanded, so they are freed afterwards.
    // Transparent pixels become the word 0.
    for (std::size_t i = 0; i < pixels_; ++i) colours_[i] = colours[indices_[i]];
    FreeMemory(indices_);
    direct_ = true;
}

// Decides what each of the 256 possible pixel values does to the canvas. transparentIndex is -1
// when the frame has none. In index form this may renumber the canvas or change its form, so it
// must not run in the middle of a frame.
void GifCanvas::MapTable(const GifColourTable* table, int transparentIndex) {
    if (direct_) {
        // Skipped values may keep an old colour in directMap_; the mask in operator() discards it.
        directSkip_.fill(true);
        if (table != nullptr) {
            for (int i = 0; i < table->count; ++i) {
                directMap_[static_cast<std::size_t>(i)] = Opaque(table->rgb.data() + 3 * i);
                directSkip_[static_cast<std::size_t>(i)] = false;
            }
        }
        if (transparentIndex >= 0) directSkip_[static_cast<std::size_t>(transparentIndex)] = true;
        return;
    }
    // Indices outside the table (or with no table at all) leave the canvas
    // as it is, like the transparent index.
    map_.fill(kSkip);
    // global_ is a copy made by Init, so the decoder's own global table comes from another address
    // and is recognised by its bytes. The ready map then spares the colour lookups.
    if (table == &global_ || (table != nullptr && table->count == global_.count &&
                              std::memcmp(table->rgb.data(), global_.rgb.data(),
                                          static_cast<std::size_t>(table->count) * 3) == 0)) {
        map_ = globalMap_;
    } else if (table != nullptr && !AddColours(*table, std::clamp(compactAt_, kCompactAt, kMaxPaletteSize))) {
        Compact();
        // Compacting again only once the palette has doubled keeps a canvas
        // with many colours from being scanned for every frame.
        compactAt_ = 2 * palette_->colours.size();
        // The failed attempt left indices into the palette that Compact has just replaced.
        map_.fill(kSkip);
        if (!AddColours(*table, kMaxPaletteSize)) {
            SwitchToColours();
            // direct_ is now set, so this call takes the branch at the top and goes no deeper.
            MapTable(table, transparentIndex);
            return;
        }
    }
    // Applied last, so it overrides the colour the table gives this index.
    if (transparentIndex >= 0) map_[static_cast<std::size_t>(transparentIndex)] = kSkip;

    identityCount_ = table != nullptr ? table->count : 0;
    identityTransparent_ = transparentIndex;
    identity_ = true;
    // The transparent index is exempt, since drawing tests it separately. A table of 4 with
    // transparent 2 and map 0, 1, kSkip, 3 qualifies; if entry 3 repeated entry 0 it would map to
    // 0 and fail. Without a table the count is 0, so every value leaves the canvas.
    for (int i = 0; i < identityCount_ && identity_; ++i)
        identity_ = i == transparentIndex || map_[static_cast<std::size_t>(i)] == i;
}

// Passes the canvas offset and length of each visible row, top to bottom. Saving and restoring
// both rely on this order to keep their running offsets in step.
template <class T>
void GifCanvas::ForEachRow(T&& action) {
    const auto span = static_cast<std::size_t>(x1_ - x0_);
    for (int y = y0_; y < y1_; ++y)
        action(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x0_),
               span);
}

bool GifCanvas::BeginFrame(const GifFrameRecord& record, const GifImageHeader& image,
                           const GifColourTable* table) {
    disposal_ = record.Disposal();
    frameLeft_ = image.left;
    frameTop_ = image.top;
    frameWidth_ = image.width;
    frameHeight_ = image.height;
    interlaced_ = image.interlaced;
    // On a canvas 100 wide, a frame at 90 with width 20 covers 90 to 100; one at 120 gets 100 for
    // both edges and is empty.
    x0_ = std::min(frameLeft_, width_);
    y0_ = std::min(frameTop_, height_);
    x1_ = std::min(frameLeft_ + frameWidth_, width_);
    y1_ = std::min(frameTop_ + frameHeight_, height_);
    // Comes before the save below: compacting renumbers the indices and a switch changes the form,
    // so an area saved earlier would no longer match the canvas.
    MapTable(table, record.HasTransparency() ? record.transparentIndex : -1);

    if (disposal_ == GifDisposal::Previous) {
        std::size_t offset = 0;
        if (direct_) {
            savedColours_.resize(static_cast<std::size_t>(x1_ - x0_) * static_cast<std::size_t>(y1_ - y0_));
            ForEachRow([&](std::size_t start, std::size_t span) {
                std::copy_n(colours_.data() + start, span, savedColours_.data() + offset);
                offset += span;
            });
        } else {
            savedIndices_.resize(static_cast<std::size_t>(x1_ - x0_) * static_cast<std::size_t>(y1_ - y0_));
            ForEachRow([&](std::size_t start, std::size_t span) {
                std::copy_n(indices_.data() + start, span, savedIndices_.data() + offset);
                offset += span;
            });
        }
    }

    column_ = 0;
    row_ = 0;
    pass_ = 0;
    y_ = 0;
    rowsLeft_ = y1_ - y0_;
    frameDone_ = x1_ <= x0_ || y1_ <= y0_;
    return !frameDone_;
}

void GifCanvas::NextRow() {
    ++row_;
    if (row_ >= frameHeight_) {
        frameDone_ = true;
        return;
    }
    if (!interlaced_) {
        y_ = row_;
        return;
    }
    y_ += kPassStep[pass_];
    // Loops because a low frame can have empty passes: with 3 rows, row 0 is followed by 8, then
    // 4, both too large, then 2; the last pass gives row 1.
    while (y_ >= frameHeight_ && pass_ < 3) {
        ++pass_;
        y_ = kPassStart[pass_];
    }
}

// Chunks may end anywhere in a row; column_ carries the place over to the next call. Pixels right
// of or below the screen are counted but not drawn.
bool GifCanvas::operator()(const std::uint8_t* pixels, std::size_t count) {
    // Meaningful only when part of the frame is visible; otherwise frameDone_ keeps the loop from
    // using it.
    const auto visibleWidth = static_cast<std::size_t>(x1_ - frameLeft_);
    const auto frameWidth = static_cast<std::size_t>(frameWidth_);
    while (count > 0 && !frameDone_) {
        const auto column = static_cast<std::size_t>(column_);
        const std::size_t take = std::min(count, frameWidth - column);
        const int y = frameTop_ + y_;
        const bool visible = y < y1_;
        if (visible && column < visibleWidth) {
            const std::size_t n = std::min(take, visibleWidth - column);
            const std::size_t start = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                      static_cast<std::size_t>(frameLeft_) + column;
            // Written without branches: transparent pixels come and go too
            // irregularly for the branch predictor.
            if (direct_) {
                Pixel* out = colours_.data() + start;
                for (std::size_t i = 0; i < n; ++i) {
                    // All ones when the pixel is skipped, which keeps the old word, and zero when
                    // it is replaced.
                    const Pixel keep = 0u - static_cast<Pixel>(directSkip_[pixels[i]]);
                    out[i] = (out[i] & keep) | (directMap_[pixels[i]] & ~keep);
                }
            } else if (identity_) {
                std::uint16_t* out = indices_.data() + start;
                const auto count = static_cast<unsigned>(identityCount_);
                // A value of -1 becomes the largest unsigned number, which no byte equals.
                const auto transparent = static_cast<unsigned>(identityTransparent_);
                for (std::size_t i = 0; i < n; ++i) {
                    const unsigned value = pixels[i];
                    // With 4 colours and transparent 2, value 1 gives a zero mask and is written,
                    // while 2 and 9 give 0xFFFF and leave the pixel.
                    const auto keep = static_cast<std::uint16_t>(
                        0u - static_cast<unsigned>((value == transparent) | (value >= count)));
                    out[i] = static_cast<std::uint16_t>((out[i] & keep) | (value & ~keep));
                }
            } else {
                std::uint16_t* out = indices_.data() + start;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint16_t value = map_[pixels[i]];
                    const auto keep = static_cast<std::uint16_t>(0u - static_cast<unsigned>(value == kSkip));
                    out[i] = static_cast<std::uint16_t>((out[i] & keep) | (value & ~keep));
                }
            }
        }
        pixels += take;
        count -= take;
        column_ += static_cast<int>(take);
        if (static_cast<std::size_t>(column_) == frameWidth) {
            column_ = 0;
            // Visible rows are counted because interlaced ones come out of order: if only rows 0
            // to 2 of 10 are on screen, the picture is complete after the sixth row received, row
            // 1.
            if (visible && --rowsLeft_ == 0) frameDone_ = true;
            if (!frameDone_) NextRow();
        }
    }
    return !frameDone_;
}

// Background and Previous erase what was drawn, so the frame as shown must be taken before this
// call. It also works after a frame cut short: rows that never came still hold the earlier
// picture.
void GifCanvas::EndFrame() {
    frameDone_ = true;
    if (x1_ <= x0_ || y1_ <= y0_) return;
    std::size_t offset = 0;
    switch (disposal_) {
        case GifDisposal::Keep:
            return;
        case GifDisposal::Background:
            // Browsers clear to transparent, not to the screen's background colour.
            if (direct_)
                ForEachRow([&](std::size_t start, std::size_t span) {
                    std::fill_n(colours_.data() + start, span, 0);
                });
            else
                ForEachRow([&](std::size_t start, std::size_t span) {
                    std::fill_n(indices_.data() + start, span, palette_->transparent);
                });
            return;
        case GifDisposal::Previous:
            // The canvas cannot change form between BeginFrame and here, so
            // the saved area has the canvas's form.
            if (direct_)
                ForEachRow([&](std::size_t start, std::size_t span) {
                    std::copy_n(savedColours_.data() + offset, span, colours_.data() + start);
                    offset += span;
                });
            else
                ForEachRow([&](std::size_t start, std::size_t span) {
                    std::copy_n(savedIndices_.data() + offset, span, indices_.data() + start);
                    offset += span;
                });
            return;
    }
}

}  // namespace imaging
