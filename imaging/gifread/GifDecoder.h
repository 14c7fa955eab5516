// The frame decoder: composes the frames of a GIF file as browsers do and
// presents one of them at a time (what the reversal reads frames through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Pixel.h"
#include "imaging/base/Error.h"
#include "imaging/base/SourceDamage.h"
#include "imaging/files/FrameFile.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/Guid.h"

namespace imaging {

class GifDecoder {
public:
    // Called about every 50 ms (kProgressInterval), never more often, while a
    // long file is indexed or a block of frames is decoded, and once at the
    // start of each. Returning false aborts the work: an aborted constructor
    // leaves an object with no image and the failure Cancelled.
    using ProgressCallback = std::function<bool()>;

    // An object holding no image.
    GifDecoder();
    // Opens and indexes the file. Never throws for file contents: a file that
    // cannot be decoded gives an object with no image and the failure.
    explicit GifDecoder(const std::filesystem::path& path, ProgressCallback progress = {});
    ~GifDecoder();
    GifDecoder(GifDecoder&&) noexcept;
    GifDecoder& operator=(GifDecoder&&) noexcept;
    GifDecoder(const GifDecoder&) = delete;
    GifDecoder& operator=(const GifDecoder&) = delete;

    bool HasImage() const;
    // True when the file opened ends cleanly without any image: its one
    // frame is the empty screen. Kept by Release.
    bool WithoutImage() const;
    // Why opening gave no image (NotGif, Truncated, CannotOpen with the
    // system's error, ...); nothing when there is an image or nothing was opened.
    const std::optional<Error>& OpenFailure() const;
    // The same as the sentence a user reads; empty without a failure.
    std::string ErrorReason() const;
    // The first damage met so far (the lowest frame): the file's tail when
    // it is opened, each image's data as it is decoded, so complete once
    // every frame was selected. Kept by Release.
    std::optional<SourceDamage> Damage() const;

    // Logical screen size; 0 x 0 without an image.
    int Width() const;
    int Height() const;

    // 1 for a GIF (the time dimension), 0 without an image.
    unsigned GetFrameDimensionsCount() const;
    // Copies up to count dimension identifiers into list and returns how
    // many it copied (none without an image).
    unsigned GetFrameDimensionsList(Guid* list, unsigned count) const;
    // Frames along the dimension (every image of the file is a frame); 0 for
    // an unknown dimension or without an image.
    std::uint32_t GetFrameCount(const Guid& dimension) const;

    // Presents the composed frame as one RGBA picture of the screen size.
    // Without an image it changes nothing. Throws ImagingError: NoSuchFrame
    // for a frame or dimension the file does not have; Cancelled when the
    // progress callback asked to stop; SourceChanged when the file's bytes
    // are no longer those indexed (it was truncated or overwritten in place),
    // and then on every later select; the frame cache's own failures (memory,
    // its temporary file). After a failure the presented picture is unknown.
    void SelectActiveFrame(const Guid& dimension, std::uint32_t frame);
    // The presented picture (empty before the first successful select).
    const Bitmap& ActiveFrame() const;
    // Where composed frames from and to can differ: for neighbours, the
    // later one's rectangle plus the earlier one's unless it is kept after
    // it is shown (both clipped to the screen); the whole screen otherwise.
    // Empty without an image.
    FrameRect ChangedArea(std::uint32_t from, std::uint32_t to) const;
    // Writes the presented picture through the encoder with that identifier.
    // Never throws: a failure is returned (EmptyPicture without an image or
    // before the first select, NoSuchEncoder for an unknown identifier, the
    // write's own failure), nothing on success.
    [[nodiscard]] std::optional<Error> Save(const std::filesystem::path& path, const Guid& encoderClsid) const;
    // The same into a frame file kept open from one frame to the next.
    [[nodiscard]] std::optional<Error> Save(FrameFile& file, const Guid& encoderClsid) const;
    // Where the picture the last successful Save wrote can differ from the
    // one the Save before it wrote (the whole screen for the first, and
    // after a change of form or size); empty before any Save.
    FrameRect SavedChange() const;

    // The colours of the file's global table in its order (empty without one).
    std::vector<Pixel> GlobalColours() const;
    // Whether the screen may show more than 256 colours at once (an image
    // with its own colour table, a full global table next to transparency):
    // known from the index, before any frame is decoded. False without an image.
    bool MayShowManyColours() const;
    // Delay of a frame in hundredths of a second (0 when the file gives none).
    int FrameDelay(std::uint32_t frame) const;
    // The looping extension's count; nullopt when the file has none.
    std::optional<std::uint16_t> LoopCount() const;
    // Whether the presented picture has fully transparent pixels.
    bool ActiveFrameHasTransparency() const;

    // Gives back checkpoints and cached frames and closes the file. The
    // object keeps its sizes, counts and delays; selecting frames afterwards
    // changes nothing.
    void Release();

    // Sets the callback used by later block decodes.
    void SetProgressCallback(ProgressCallback progress);

    // Number of single-frame decodes (LZW decode plus composition) done so far.
    std::uint64_t DecodeCount() const;
    // Bytes of composed canvases packed into the frame cache so far (before
    // compression), and bytes written into the presented picture so far: a
    // frame presented next to the one before costs what differs between them.
    std::uint64_t PackedBytes() const;
    std::uint64_t PresentedBytes() const;

    // Memory for composed frames kept packed (two thirds) and checkpoints (one
    // third); 48 MiB unless set. It is reserved from the process's budget
    // (MemoryBudget::Stores(), shared by all files open at once) too. What
    // does not fit goes to a temporary file or is decoded again later. Takes
    // effect for later selects.
    void SetMemoryBudget(std::size_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace imaging
