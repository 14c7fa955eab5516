// An animated PNG (or a still one, as one frame) read as browsers compose
// it: the frames' regions, dispose and blend operations, and a default image
// that is a frame only when a frame control chunk comes before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"
#include "imaging/files/StdioFile.h"

namespace imaging {

class ApngSource final : public AnimationSource {
public:
    // Reads the file's chunks (not its pixels). Throws ImagingError: CannotOpen,
    // NotPng, PngTruncated or PngDamaged for a file no frame can be read
    // from, SixteenBitSamples, PictureTooLarge.
    explicit ApngSource(const std::filesystem::path& path);

    AnimationFormat Format() const override { return AnimationFormat::Apng; }
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    std::uint32_t FrameCount() const override { return static_cast<std::uint32_t>(frames_.size()); }
    FrameDuration Duration(std::uint32_t frame) const override;
    void Rewind() override;
    void ComposeNext() override;
    const Bitmap& Canvas() const override { return canvas_; }
    std::uint32_t NextFrame() const override { return next_; }
    void SaveState(std::vector<std::uint8_t>& out) const override;
    void RestoreState(const std::vector<std::uint8_t>& state) override;

    // Dispose and blend operations as the file gives them.
    enum Dispose : std::uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
    enum Blend : std::uint8_t { kBlendSource = 0, kBlendOver = 1 };

private:
    struct Piece {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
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
        std::vector<Piece> image;  // the default image's data
        std::vector<std::uint8_t> data;  // the chunk's data, when read
    };

    // Reads the chunks up to IEND (or as far as the file goes), then the frames.
    void ReadChunks();
    // Takes in one chunk whose data, length bytes, starts at dataAt (the file
    // is there).
    void TakeChunk(const char* type, std::uint32_t length, std::uint64_t dataAt, ChunkWalk& walk);
    // The frames, once every chunk is read: the default image's place among them.
    void SettleFrames(ChunkWalk& walk);
    // IHDR's 13 bytes: the screen; refuses what cannot be read.
    void TakeHeader(const std::uint8_t* data);
    // fcTL's 26 bytes as a frame (its data still to come).
    FrameRecord FrameControl(const std::uint8_t* data) const;
    void DecodeFrame(const FrameRecord& frame);
    void Blend(const FrameRecord& frame);

    std::filesystem::path path_;
    FilePtr file_;
    std::uint64_t fileSize_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::uint8_t ihdr_[13] = {};
    std::vector<std::uint8_t> palette_;       // PLTE's data
    std::vector<std::uint8_t> transparency_;  // tRNS's data
    std::vector<FrameRecord> frames_;

    Bitmap canvas_;
    std::uint32_t next_ = 0;
    // What the frame composed last asks to be done before the next.
    std::uint8_t pendingDispose_ = kDisposeNone;
    FrameRect pendingRect_;
    std::vector<std::uint8_t> saved_;  // the region before it was drawn, for kDisposePrevious

    Bitmap framePixels_;
    std::vector<std::uint8_t> pngBytes_;
};

}  // namespace imaging
