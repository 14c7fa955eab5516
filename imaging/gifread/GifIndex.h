// The first pass over a GIF file: screen, colour table, looping extension and
// one small record per image (where it starts, its rectangle and its control
// data), without decoding any pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/base/ProgressClock.h"
#include "imaging/base/SourceDamage.h"
#include "imaging/gifread/GifByteReader.h"

namespace imaging {

struct GifColourTable {
    int count = 0;  // 0: no table
    std::array<std::uint8_t, 768> rgb{};
};

enum class GifDisposal : std::uint8_t { Keep = 0, Background = 1, Previous = 2 };

// One image of the file. Kept small: long files have hundreds of thousands.
struct GifFrameRecord {
    std::uint64_t offset = 0;  // the image descriptor, just after its ',' separator
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t delay = 0;  // hundredths of a second
    std::uint8_t transparentIndex = 0;
    std::uint8_t flags = 0;
    // CRC-32 of the image's bytes as indexed, from the descriptor to the end
    // of its data (or of the file): reading them again must give the same.
    std::uint32_t sum = 0;

    static constexpr std::uint8_t kDisposalMask = 0x03;
    static constexpr std::uint8_t kHasTransparency = 0x04;
    // Stands for a file that ends cleanly without any image: nothing to read.
    static constexpr std::uint8_t kBlank = 0x08;

    GifDisposal Disposal() const { return static_cast<GifDisposal>(flags & kDisposalMask); }
    bool HasTransparency() const { return (flags & kHasTransparency) != 0; }
    bool Blank() const { return (flags & kBlank) != 0; }
};

static_assert(sizeof(GifFrameRecord) <= 24, "the index must stay small for very long files");

// The image descriptor as read at a record's offset.
struct GifImageHeader {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool interlaced = false;
};

struct GifIndex {
    int width = 0;
    int height = 0;
    GifColourTable global;
    std::optional<std::uint16_t> loopCount;
    std::vector<GifFrameRecord> frames;
    // Set when the file goes on after its last frame with bytes that begin
    // no block a GIF may have: what follows them is not read.
    bool unreadableTail = false;
    // Set when some image brings a colour table of its own.
    bool localTables = false;
    // How the file ends when it ends without its trailer: inside the last
    // frame's bytes (its descriptor, colour table or data), or after them
    // (between blocks, or inside an extension that follows the frame).
    enum class Cut : std::uint8_t { None, InsideLastFrame, AfterLastFrame };
    Cut cut = Cut::None;
};

// What a file's first bytes say: "GIF87a" or "GIF89a" (the only versions
// read), the start of one cut short, or anything else.
enum class GifSignature { Gif, Cut, NotGif };
constexpr std::size_t kGifSignatureSize = 6;
GifSignature CheckGifSignature(const std::uint8_t* head, std::size_t size);

// Reads the descriptor and the local colour table (count 0 when there is
// none) at the reader's position. False when the file ends first.
bool ReadImageHeader(GifByteReader& reader, GifImageHeader& header, GifColourTable& local);

// Moves past data sub-blocks up to and including the terminator (or the end
// of the file). False when the file ends first.
bool SkipSubBlocks(GifByteReader& reader);

// Calls to the decoder's progress clock between two readings of the time: it
// is ticked per sub-block while indexing and per 32 while decoding.
constexpr unsigned kGifTicksPerLook = 8;

// The damage the index found in how the file ends, before any pixel is
// decoded: the bytes after the last frame unreadable, or the file cut short
// (at any byte: a missing trailer is a cut too). Nothing for a file that
// reaches its trailer.
std::optional<SourceDamage> IndexDamage(const GifIndex& index);

// Whether the screen may show more than 256 colours at once (so a GIF
// written from it needs its colours reduced): some image has a colour table
// of its own, or a full global table is shown next to transparency that does
// not always take the same entry. Known from the index, before any pixel is
// decoded; false when the screen cannot.
bool MayShowManyColours(const GifIndex& index);

// Indexes the whole file. Throws ImagingError with why the file has no image
// (NotGif, Truncated, Cancelled, ...).
void IndexGif(GifByteReader& reader, GifIndex& index, ProgressClock& progress);

}  // namespace imaging
