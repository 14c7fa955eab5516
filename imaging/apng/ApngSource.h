// An animated PNG (or a still one, as one frame) read as browsers compose
// it: the frames' regions, dispose and blend operations, and a default image
// that is a frame only when a frame control chunk comes before it.
// Damage is read past as browsers do and reported (Damage): a file that ends
// early keeps the frames it holds, a frame whose image data stops early (cut
// or undecodable) shows the rows decoded and leaves the rest of its region
// fully transparent, and a chunk that fails its CRC is read as it stands.
// Each frame is decoded row by row straight onto the canvas (through one row
// when it is blended over what is shown): beside the canvas only an
// interlaced frame blended over needs a picture of its region, and a frame
// disposed of to the previous picture the region it covers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/ProgressClock.h"
#include "imaging/files/StdioFile.h"

struct libdeflate_decompressor;

namespace imaging {

class ApngSource final : public AnimationSource {
public:
    // Asked inside the decoding of a frame, about every kProgressInterval;
    // false stops it with ImagingError(Cancelled).
    using ProgressCallback = std::function<bool()>;

    // Reads the file's chunks (not its pixels). Throws ImagingError: CannotOpen,
    // NotPng, PngTruncated or PngDamaged for a file no frame can be read
    // from, SixteenBitSamples, PictureTooLarge.
    explicit ApngSource(const std::filesystem::path& path, ProgressCallback progress = {});

    AnimationFormat Format() const override { return AnimationFormat::Apng; }
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    std::uint32_t FrameCount() const override { return static_cast<std::uint32_t>(frames_.size()); }
    FrameDuration Duration(std::uint32_t frame) const override;
    void Rewind() override;
    void ComposeNext() override;
    const Bitmap& Canvas() const override { return canvas_; }
    std::uint32_t NextFrame() const override { return next_; }
    // The state is the next frame's number and the canvas it is drawn onto
    // (the last frame's disposal done), one canvas whatever the disposal;
    // after RestoreState the canvas holds that, not the last frame as shown.
    void SaveState(std::vector<std::uint8_t>& out) const override;
    void RestoreState(const std::vector<std::uint8_t>& state) override;
    // The damage met first in the file's order.
    std::optional<SourceDamage> Damage() const override { return damage_; }

    // Dispose and blend operations as the file gives them.
    enum Dispose : std::uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
    enum Blend : std::uint8_t { kBlendSource = 0, kBlendOver = 1 };

    // A part of a frame's zlib stream: the data of one IDAT or fdAT chunk.
    struct Piece {
        std::uint64_t offset = 0;   // where its bytes start
        std::uint32_t length = 0;   // how many the file holds
        std::uint64_t chunkAt = 0;  // where its chunk starts (the length field)
        bool whole = true;          // the chunk's data and CRC are all in the file
        bool cut = false;           // the file ends inside its data
    };
    // What a frame's stream is made of (PlanFrameStream), in order.
    struct StreamPart {
        std::uint64_t at = 0;  // in synthetic_, or the file
        std::uint32_t length = 0;
        int piece = -1;        // the frame's piece read from the file; -1 for synthetic_
    };

private:
    // Makes the canvas, cleared, unless it is made.
    void EnsureCanvas();
    struct FrameRecord {
        FrameRect rect;
        std::uint16_t delayNumerator = 0;
        std::uint16_t delayDenominator = 100;
        std::uint8_t dispose = kDisposeNone;
        std::uint8_t blend = kBlendSource;
        std::vector<Piece> data;  // the zlib stream's pieces, in order
    };

    // What the walk over the chunks has met so far.
    struct ChunkWalk {
        bool haveHeader = false;
        bool animated = false;          // acTL came before the image data
        bool frameBeforeImage = false;  // a frame control chunk came before the first IDAT
        bool sawImage = false;
        bool ended = false;
        bool cut = false;               // the file ends inside a chunk or before IEND
        std::vector<Piece> image;  // the default image's data
        std::vector<std::uint8_t> data;  // the chunk's data, when read
    };

    // Reads the chunks up to IEND (or as far as the file goes), then the frames.
    void ReadChunks();
    // Takes in one chunk whose data, length bytes, starts at dataAt (the file
    // is there). available: the bytes of data the file holds (length unless
    // the file ends inside the chunk).
    void TakeChunk(const char* type, std::uint32_t length, std::uint32_t available, std::uint64_t dataAt,
                   ChunkWalk& walk);
    // The frames, once every chunk is read: the default image's place among them.
    void SettleFrames(ChunkWalk& walk);
    // IHDR's 13 bytes: the screen; refuses what cannot be read.
    void TakeHeader(const std::uint8_t* data);
    // fcTL's 26 bytes as a frame (its data still to come).
    FrameRecord FrameControl(const std::uint8_t* data) const;
    // Does what the frame composed last asks once shown (pendingDispose_)
    // on canvas (the canvas's size and layout).
    void Dispose(std::uint8_t* canvas) const;
    // Decodes the frame onto the canvas with its blend operation.
    void DrawFrame(const FrameRecord& frame);
    // Draws the frame the fast way when it can (8-bit, not interlaced, no
    // colour key, small enough, its data whole and sound); false leaves the
    // canvas as it was, for libpng.
    bool DrawFrameWhole(const FrameRecord& frame);
    // The frame's pixels as a PNG of their own: the file's head with the
    // frame's size, its data as IDAT chunks (read from the file as libpng
    // asks), IEND.
    void PlanFrameStream(const FrameRecord& frame);
    // Keeps damage when it comes before any kept so far in the file.
    void NoteDamage(SourceDamage damage, std::uint64_t at);
    // Reads count bytes at offset; false when the file holds fewer now.
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count);

    std::filesystem::path path_;
    FilePtr file_;
    std::uint64_t fileSize_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::uint8_t ihdr_[13] = {};
    std::vector<std::uint8_t> palette_;       // PLTE's data
    std::vector<std::uint8_t> transparency_;  // tRNS's data
    std::vector<FrameRecord> frames_;
    std::uint32_t announced_ = 0;  // acTL's frame count, 0 for a still picture
    ProgressClock clock_;
    std::optional<SourceDamage> damage_;
    std::uint64_t damageAt_ = 0;

    Bitmap canvas_;
    std::uint32_t next_ = 0;
    // What the frame composed last asks to be done before the next.
    std::uint8_t pendingDispose_ = kDisposeNone;
    FrameRect pendingRect_;
    std::vector<std::uint8_t> saved_;  // the region before it was drawn, for kDisposePrevious

    Bitmap framePixels_;  // an interlaced frame's pixels, when blended over (its passes fill them in turn)
    std::vector<std::uint8_t> row_;  // one row, for a frame blended over what is shown
    // A frame read the fast way: its compressed data and its rows inflated
    // (at most 8 MiB each), and libdeflate's decompressor.
    struct Inflater {
        struct Free {
            void operator()(libdeflate_decompressor* d) const;
        };
        std::unique_ptr<libdeflate_decompressor, Free> decompressor;
    };
    std::vector<std::uint8_t> compressed_;
    std::vector<std::uint8_t> inflated_;
    Inflater inflater_;
    std::vector<std::uint8_t> synthetic_;  // the frame's stream but its pieces
    std::vector<StreamPart> stream_;
};

}  // namespace imaging
