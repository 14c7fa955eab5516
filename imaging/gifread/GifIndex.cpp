#include "imaging/gifread/GifIndex.h"

#include <algorithm>
#include <cstring>

#include "imaging/base/LittleEndian.h"

namespace imaging {

namespace {

// The largest screen the decoder composes: its RGBA picture stays within the
// bitmap's 256 MiB.
constexpr std::uint64_t kMaxScreenPixels = (std::uint64_t{256} << 20) / 4;

bool ReadColourTable(GifByteReader& reader, int count, GifColourTable& table) {
    table.count = count;
    const auto bytes = static_cast<std::size_t>(count) * 3;
    return reader.Read(table.rgb.data(), bytes) == bytes;
}

enum class Block { Ok, End, Truncated };

// Reads one data sub-block into data (size in length). End at the zero-length
// terminator, Truncated when the file stops inside.
Block ReadSubBlock(GifByteReader& reader, const std::uint8_t*& data, std::size_t& length) {
    std::uint8_t size = 0;
    if (!reader.ReadByte(size)) return Block::Truncated;
    if (size == 0) return Block::End;
    data = reader.Peek(size, length);
    reader.Consume(length);
    return length == size ? Block::Ok : Block::Truncated;
}

// Skips the sub-blocks up to and including the terminator.
bool SkipSubBlocks(GifByteReader& reader, ProgressClock& progress) {
    for (;;) {
        std::uint8_t size = 0;
        if (!reader.ReadByte(size)) return false;
        if (size == 0) return true;
        reader.Skip(size);
        if (!progress.Tick()) return true;  // the caller sees the stop
    }
}

struct PendingControl {
    bool present = false;
    std::uint8_t disposal = 0;
    std::uint16_t delay = 0;
    bool transparent = false;
    std::uint8_t transparentIndex = 0;
};

std::uint8_t DisposalFlags(std::uint8_t method) {
    switch (method) {
        case 2:
            return static_cast<std::uint8_t>(GifDisposal::Background);
        case 3:
        // Method 4 is how some encoders wrote "restore previous" (the third bit
        // of the field); browsers treat it as 3, and so do we.
        case 4:
            return static_cast<std::uint8_t>(GifDisposal::Previous);
        default:  // 0, 1 and the undefined 5-7 all leave the frame in place
            return static_cast<std::uint8_t>(GifDisposal::Keep);
    }
}

enum class End { Trailer, Truncated, Damaged };

}  // namespace

bool SkipSubBlocks(GifByteReader& reader) {
    for (;;) {
        std::uint8_t size = 0;
        if (!reader.ReadByte(size)) return false;
        if (size == 0) return true;
        if (!reader.Skip(size)) return false;
    }
}

bool ReadImageHeader(GifByteReader& reader, GifImageHeader& header, GifColourTable& local) {
    std::uint8_t d[9];
    if (reader.Read(d, 9) != 9) return false;
    header.left = LoadLE16(d);
    header.top = LoadLE16(d + 2);
    header.width = LoadLE16(d + 4);
    header.height = LoadLE16(d + 6);
    header.interlaced = (d[8] & 0x40) != 0;
    if ((d[8] & 0x80) == 0) {
        local.count = 0;
        return true;
    }
    return ReadColourTable(reader, 2 << (d[8] & 7), local);
}

GifSignature CheckGifSignature(const std::uint8_t* head, std::size_t size) {
    const std::size_t compared = std::min(size, kGifSignatureSize);
    const bool matches = compared > 0 && (std::memcmp(head, "GIF87a", compared) == 0 ||
                                          std::memcmp(head, "GIF89a", compared) == 0);
    if (!matches) return GifSignature::NotGif;
    return compared == kGifSignatureSize ? GifSignature::Gif : GifSignature::Cut;
}

namespace {

[[noreturn]] void Fail(ErrorCode code) { throw ImagingError(Error(code)); }

// The signature and the logical screen descriptor, then the global table.
void ReadScreen(GifByteReader& reader, GifIndex& index) {
    std::uint8_t header[13];
    const std::size_t got = reader.Read(header, kGifSignatureSize);
    switch (CheckGifSignature(header, got)) {
        case GifSignature::Gif:
            break;
        case GifSignature::Cut:
            Fail(ErrorCode::Truncated);
        case GifSignature::NotGif:
            Fail(ErrorCode::NotGif);
    }
    if (reader.Read(header + 6, 7) != 7) Fail(ErrorCode::Truncated);
    index.width = LoadLE16(header + 6);
    index.height = LoadLE16(header + 8);
    if (index.width == 0 || index.height == 0) Fail(ErrorCode::EmptyImage);
    if (static_cast<std::uint64_t>(index.width) * static_cast<std::uint64_t>(index.height) > kMaxScreenPixels)
        Fail(ErrorCode::TooLarge);
    if ((header[10] & 0x80) != 0 && !ReadColourTable(reader, 2 << (header[10] & 7), index.global))
        Fail(ErrorCode::Truncated);
}

// One extension, its label still to read: a graphic control extension is
// kept for the next image, a looping extension's count for the index, any
// other skipped. False when the file ends inside it.
bool ReadExtension(GifByteReader& reader, GifIndex& index, PendingControl& control,
                   ProgressClock& progress) {
    std::uint8_t label = 0;
    if (!reader.ReadByte(label)) return false;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    Block block = ReadSubBlock(reader, data, length);
    if (label == 0xF9 && block == Block::Ok && length >= 4) {
        control.present = true;
        control.disposal = static_cast<std::uint8_t>((data[0] >> 2) & 7);
        control.delay = LoadLE16(data + 1);
        control.transparent = (data[0] & 1) != 0;
        control.transparentIndex = data[3];
    } else if (label == 0xFF && block == Block::Ok && length == 11 &&
               (std::memcmp(data, "NETSCAPE2.0", 11) == 0 || std::memcmp(data, "ANIMEXTS1.0", 11) == 0)) {
        // Sub-block 1 carries the loop count; others (buffer size) are skipped.
        while ((block = ReadSubBlock(reader, data, length)) == Block::Ok)
            if (length >= 3 && data[0] == 1 && !index.loopCount) index.loopCount = LoadLE16(data + 1);
    }
    if (block == Block::Ok) block = SkipSubBlocks(reader, progress) ? Block::End : Block::Truncated;
    return block != Block::Truncated;
}

enum class ImageRead { Whole, Cut, Missing };

// One image, its separator read: its record (with the control extension
// before it, which it uses up) goes into the index unless not even its
// descriptor is there (Missing); Cut when the file ends inside the rest.
// local: room for its colour table, which the index does not keep.
ImageRead ReadImage(GifByteReader& reader, GifIndex& index, PendingControl& control, GifColourTable& local,
                    ProgressClock& progress) {
    GifFrameRecord record;
    record.offset = reader.Tell();
    // The frame is read again later; its bytes are summed to tell then
    // whether the file still holds them.
    reader.StartSum();
    GifImageHeader image;
    const bool complete = ReadImageHeader(reader, image, local);
    // Once its descriptor is there the image counts as a frame, even when
    // its colour table or data is cut short: browsers show what there is.
    if (!complete && reader.Tell() - record.offset < 9) return ImageRead::Missing;
    record.left = image.left;
    record.top = image.top;
    record.width = image.width;
    record.height = image.height;
    if (control.present) {
        record.delay = control.delay;
        record.flags = DisposalFlags(control.disposal);
        if (control.transparent) {
            record.flags |= GifFrameRecord::kHasTransparency;
            record.transparentIndex = control.transparentIndex;
        }
    }
    control = PendingControl{};
    std::uint8_t codeSize = 0;
    const bool whole = complete && reader.ReadByte(codeSize) && SkipSubBlocks(reader, progress);
    record.sum = reader.EndSum();
    if (local.count > 0) index.localTables = true;
    index.frames.push_back(record);
    return whole ? ImageRead::Whole : ImageRead::Cut;
}

// The blocks after the screen, up to the trailer, the end of the file or
// bytes that begin no block; says which it met.
End ReadBlocks(GifByteReader& reader, GifIndex& index, ProgressClock& progress) {
    PendingControl control;
    GifColourTable local;
    for (;;) {
        if (!progress.Tick()) Fail(ErrorCode::Cancelled);
        std::uint8_t introducer = 0;
        if (!reader.ReadByte(introducer)) return End::Truncated;
        if (introducer == 0x3B) return End::Trailer;
        if (introducer == 0x21) {
            if (!ReadExtension(reader, index, control, progress)) return End::Truncated;
            continue;
        }
        if (introducer != 0x2C) return End::Damaged;
        switch (ReadImage(reader, index, control, local, progress)) {
            case ImageRead::Whole:
                break;
            case ImageRead::Cut:
                index.cut = GifIndex::Cut::InsideLastFrame;
                return End::Truncated;
            case ImageRead::Missing:
                return End::Truncated;
        }
    }
}

}  // namespace

std::optional<SourceDamage> IndexDamage(const GifIndex& index) {
    if (index.frames.empty() || index.frames.back().Blank()) return std::nullopt;
    const auto last = static_cast<std::uint32_t>(index.frames.size() - 1);
    if (index.unreadableTail) return SourceDamage{SourceDamage::Kind::UnreadableAfter, last, 0};
    switch (index.cut) {
        case GifIndex::Cut::None:
            return std::nullopt;
        case GifIndex::Cut::InsideLastFrame:
            return SourceDamage{SourceDamage::Kind::ImageEndsEarly, last, 0};
        case GifIndex::Cut::AfterLastFrame:
            // A GIF announces no frame count: what else was to come is not known.
            return SourceDamage{SourceDamage::Kind::FileEndsEarly, last, 0};
    }
    return std::nullopt;
}

bool MayShowManyColours(const GifIndex& index) {
    if (index.localTables) return true;
    if (index.global.count < 256) return false;
    // A full table: 256 opaque colours and a transparent pixel make 257.
    // Transparency shows where an image is transparent, outside the images
    // and after a disposal; a colour never shows opaque only when every
    // image gives that same entry for transparency.
    bool transparencyShows = false;
    bool sameEntry = true;
    const GifFrameRecord* first = index.frames.empty() ? nullptr : &index.frames.front();
    for (const GifFrameRecord& record : index.frames) {
        if (record.Blank()) continue;
        if (record.HasTransparency() || record.Disposal() != GifDisposal::Keep || record.left != 0 ||
            record.top != 0 || record.width < index.width || record.height < index.height)
            transparencyShows = true;
        if (!record.HasTransparency() || record.transparentIndex != first->transparentIndex) sameEntry = false;
    }
    return transparencyShows && !sameEntry;
}

void IndexGif(GifByteReader& reader, GifIndex& index, ProgressClock& progress) {
    index = GifIndex{};
    ReadScreen(reader, index);
    const End end = ReadBlocks(reader, index, progress);
    if (progress.Stopped()) Fail(ErrorCode::Cancelled);
    index.unreadableTail = end == End::Damaged;
    if (end == End::Truncated && index.cut == GifIndex::Cut::None) index.cut = GifIndex::Cut::AfterLastFrame;
    index.frames.shrink_to_fit();
    if (!index.frames.empty()) return;
    switch (end) {
        case End::Trailer: {
            // A well-formed file without any image shows as one empty,
            // transparent picture of the screen's size.
            GifFrameRecord blank;
            blank.flags = GifFrameRecord::kBlank;
            index.frames.push_back(blank);
            return;
        }
        case End::Truncated:
            Fail(ErrorCode::Truncated);
        case End::Damaged:
            break;
    }
    Fail(ErrorCode::Damaged);
}

}  // namespace imaging
