#include "imaging/apng/ApngSource.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imaging/apng/PngSignature.h"
#include "imaging/base/Error.h"
#include "imaging/base/Pixel.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

// Reads size bytes the file had when it was measured; throws SourceChanged
// when it has no longer, ReadFailed with the system's reason.
void ReadMeasured(std::FILE* file, const std::filesystem::path& path, std::uint8_t* into, std::size_t size) {
    switch (ReadWhole(file, into, size)) {
        case ReadEnd::Whole:
            return;
        case ReadEnd::Short:
            throw ImagingError(Error(ErrorCode::SourceChanged, path));
        case ReadEnd::Failed:
            throw ImagingError(Error(ErrorCode::ReadFailed, path).System(errno));
    }
}

// Sides beyond this are refused before anything is allocated; the pixel count
// is bounded again by Bitmap's own cap.
constexpr std::uint32_t kMaxSide = 1u << 24;

// PNG numbers are big-endian: the bytes 0, 0, 1, 44 give 300. Each byte is widened before its
// shift, as a top byte of 128 or more would not fit a signed int when moved up by 24.
std::uint32_t Load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

[[noreturn]] void Damaged(const std::filesystem::path& path, const char* what) {
    throw ImagingError(Error(ErrorCode::ReadFailed, path).Because(Error(ErrorCode::PngDamaged).Detail(what)));
}

// Appends size bytes. (Written out rather than with vector::insert, which GCC
// 12's optimiser takes for an overflow when the vector was just cleared.)
void Append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

// Appends a chunk of type with the data given in pieces (length and CRC computed).
void AppendChunkHead(std::vector<std::uint8_t>& out, const char* type, std::uint32_t length) {
    std::uint8_t head[8];
    Put32(head, length);
    std::memcpy(head + 4, type, 4);
    Append(out, head, 8);
}
// The CRC covers the type and the data but not the length, hence the 4 bytes skipped. The chunk is
// named by its offset because the vector may have moved while it grew.
void AppendCrc(std::vector<std::uint8_t>& out, std::size_t chunkStart) {
    const std::uint8_t* typeAndData = out.data() + chunkStart + 4;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, typeAndData, static_cast<uInt>(out.size() - chunkStart - 4)));
    std::uint8_t tail[4];
    Put32(tail, crc);
    Append(out, tail, 4);
}
void AppendChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    AppendChunkHead(out, type, static_cast<std::uint32_t>(size));
    Append(out, data, size);
    AppendCrc(out, start);
}

// a OVER b for one straight-alpha pixel, rounded to the nearest.
void BlendOver(const std::uint8_t* src, std::uint8_t* dst) {
    const unsigned sa = src[3];
    if (sa == 255) {
        std::memcpy(dst, src, 4);
        return;
    }
    // Past this line the source alpha is at least 1, so alpha255 is at least 255 and the division
    // below cannot be by zero.
    if (sa == 0) return;
    const unsigned da = dst[3];
    // Example: source 200 at alpha 128 over an opaque 100 gives weight 255 * 127 = 32385 and
    // alpha255 = 65025; the colour is (6528000 + 3238500 + 32512) / 65025 = 150 and the alpha
    // stays 255. Over a fully transparent pixel the weight is 0 and the source comes through
    // unchanged.
    const unsigned weight = da * (255 - sa);        // the destination's share, times 255
    const unsigned alpha255 = sa * 255 + weight;     // the result's alpha, times 255
    for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<std::uint8_t>((src[c] * sa * 255 + dst[c] * weight + alpha255 / 2) / alpha255);
    dst[3] = static_cast<std::uint8_t>((alpha255 + 127) / 255);
}

// What libpng's callbacks reach while a frame is read: where its stream's
// bytes come from, what went wrong. libpng leaves by longjmp on error, so
// only plain data lives here and in the functions that call setjmp.
struct FrameStream {
    std::FILE* file = nullptr;
    const std::uint8_t* synthetic = nullptr;
    const ApngSource::StreamPart* parts = nullptr;
    std::size_t partCount = 0;
    const ApngSource::Piece* pieces = nullptr;
    std::size_t part = 0;    // the part being read
    std::size_t within = 0;  // bytes of it read
    uLong crc = 0;           // of the piece's chunk so far
    int badPiece = -1;       // the first piece whose chunk fails its CRC
    int ioErrno = 0;
    bool changed = false;    // the file holds fewer bytes than when its chunks were read
    char message[200] = {};
};

[[noreturn]] void OnFrameError(png_structp png, png_const_charp message) {
    auto& stream = *static_cast<FrameStream*>(png_get_error_ptr(png));
    std::snprintf(stream.message, sizeof stream.message, "%s", message ? message : "");
    png_longjmp(png, 1);
}
void OnFrameWarning(png_structp, png_const_charp) {}

[[noreturn]] void StreamFailed(png_structp png, FrameStream& stream) {
    if (std::ferror(stream.file))
        stream.ioErrno = errno != 0 ? errno : EIO;
    else
        stream.changed = true;
    png_error(png, "read error");
}

// The piece's chunk up to its data (type, and an fdAT's sequence number)
// goes into the CRC; the file is left at the piece's first byte.
void StartPiece(png_structp png, FrameStream& stream, const ApngSource::Piece& piece) {
    std::uint8_t prefix[8];
    const auto size = static_cast<std::size_t>(piece.offset - piece.chunkAt - 4);
    if (size > sizeof prefix || !SeekFile(stream.file, piece.chunkAt + 4) ||
        std::fread(prefix, 1, size, stream.file) != size)
        StreamFailed(png, stream);
    stream.crc = crc32(0, prefix, static_cast<uInt>(size));
}

// Checks the CRC after the piece's data, when the file holds it.
void FinishPiece(png_structp png, FrameStream& stream, const ApngSource::Piece& piece, int index) {
    if (!piece.whole) return;
    std::uint8_t stored[4];
    if (std::fread(stored, 1, 4, stream.file) != 4) StreamFailed(png, stream);
    if (static_cast<std::uint32_t>(stream.crc) != Load32(stored) && stream.badPiece < 0) stream.badPiece = index;
}

void ReadStream(png_structp png, png_bytep out, png_size_t length) {
    FrameStream& stream = *static_cast<FrameStream*>(png_get_io_ptr(png));
    while (length > 0) {
        if (stream.part >= stream.partCount) png_error(png, "read past the image data");
        const ApngSource::StreamPart& part = stream.parts[stream.part];
        const std::size_t count = std::min<std::size_t>(length, part.length - stream.within);
        if (part.piece < 0) {
            std::memcpy(out, stream.synthetic + part.at + stream.within, count);
        } else {
            const ApngSource::Piece& piece = stream.pieces[part.piece];
            if (stream.within == 0) StartPiece(png, stream, piece);
            if (std::fread(out, 1, count, stream.file) != count) StreamFailed(png, stream);
            stream.crc = crc32(stream.crc, out, static_cast<uInt>(count));
        }
        out += count;
        length -= count;
        stream.within += count;
        if (stream.within == part.length) {
            if (part.piece >= 0) FinishPiece(png, stream, stream.pieces[part.piece], part.piece);
            ++stream.part;
            stream.within = 0;
        }
    }
}

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;
    explicit PngRead(FrameStream& stream) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &stream, OnFrameError, OnFrameWarning);
        if (png) info = png_create_info_struct(png);
        if (png && info) png_set_read_fn(png, &stream, ReadStream);
    }
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

// How a frame's rows come from libpng: as palette indices (one a byte,
// expanded here through table) or as RGBA; in passes when interlaced.
struct FrameLayout {
    bool palette = false;
    int passes = 1;
    Pixel table[256] = {};
};

// Entries past the palette are opaque black and entries past tRNS opaque,
// as libpng makes them. Kept out of ReadFrameHead: g++ at -Os warns that the
// locals of this loop, inlined there, might be clobbered by the longjmp.
[[gnu::noinline]] void FillTable(png_const_colorp palette, int paletteSize, png_const_bytep alpha, int alphaSize,
                                 FrameLayout& layout) {
    for (int i = 0; i < 256; ++i) {
        const png_color c = palette && i < paletteSize ? palette[i] : png_color{0, 0, 0};
        const png_byte a = alpha && i < alphaSize ? alpha[i] : png_byte{255};
        layout.table[i] = MakePixel(c.red, c.green, c.blue, a);
    }
}

bool ReadFrameHead(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, FrameLayout& layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The stream's CRCs are zero (the file's own are checked as it is read);
    // a damaged zlib sum shows what decodes, as browsers do.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_user_limits(png, width, height);
    png_set_benign_errors(png, 1);
    // An index past the palette reads as opaque black, as libpng makes it.
    png_set_check_for_invalid_index(png, 0);
    png_read_info(png, info);
    const png_byte colourType = png_get_color_type(png, info);
    const png_byte bitDepth = png_get_bit_depth(png, info);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    layout.palette = colourType == PNG_COLOR_TYPE_PALETTE && !interlaced;
    if (layout.palette) {
        if (bitDepth < 8) png_set_packing(png);
        // The palette as libpng took it in (a tRNS it found invalid is none).
        png_colorp palette = nullptr;
        int paletteSize = 0;
        png_get_PLTE(png, info, &palette, &paletteSize);
        png_bytep alpha = nullptr;
        int alphaSize = 0;
        if (hasTrns) png_get_tRNS(png, info, &alpha, &alphaSize, nullptr);
        FillTable(palette, paletteSize, alpha, alphaSize, layout);
    } else {
        if (bitDepth == 16) png_set_scale_16(png);
        if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (hasTrns) png_set_tRNS_to_alpha(png);
        if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
        if ((colourType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTrns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    layout.passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * (layout.palette ? 1 : 4))
        png_error(png, "unsupported pixel layout");
    return true;
}

// Where a frame's rows go and how far they came.
struct FrameRows {
    const FrameLayout* layout = nullptr;
    std::size_t width = 0;
    png_uint_32 height = 0;
    bool over = false;              // blended over what is shown
    std::uint8_t* canvas = nullptr;  // the region's first pixel on the canvas
    std::size_t stride = 0;
    std::uint8_t* row = nullptr;      // one row, for a frame blended over
    std::uint8_t* picture = nullptr;  // the frame's picture, for an interlaced one
    std::size_t pictureStride = 0;
    ProgressClock* clock = nullptr;
    png_uint_32 done = 0;  // rows drawn (not interlaced)
    bool stopped = false;  // the clock said stop
};

// Draws row y of the frame, RGBA at from, onto the canvas.
void DrawRow(const FrameRows& rows, png_uint_32 y, const std::uint8_t* from) {
    std::uint8_t* to = rows.canvas + y * rows.stride;
    if (!rows.over) {
        if (to != from) std::memcpy(to, from, rows.width * 4);
        return;
    }
    for (std::size_t x = 0; x < rows.width; ++x) BlendOver(from + x * 4, to + x * 4);
}

// Rows between two looks at the clock.
constexpr png_uint_32 kRowsPerLook = 16;

[[gnu::noinline]] void ReadRowsInTurn(png_structp png, FrameRows& rows) {
    for (int pass = 0; pass < rows.layout->passes; ++pass) {
        for (png_uint_32 y = 0; y < rows.height; ++y) {
            if (y % kRowsPerLook == 0 && !rows.clock->Tick()) {
                rows.stopped = true;
                return;
            }
            if (rows.layout->passes > 1) {
                png_read_row(png, rows.picture + y * rows.pictureStride, nullptr);
                continue;
            }
            // Straight onto the canvas when the row replaces what is there.
            std::uint8_t* target = rows.over ? rows.row : rows.canvas + y * rows.stride;
            png_read_row(png, target, nullptr);
            if (rows.layout->palette) {
                // The indices fill the row's start; expanded from its end, in place.
                for (std::size_t x = rows.width; x-- > 0;) StorePixel(target + x * 4, rows.layout->table[target[x]]);
            }
            DrawRow(rows, y, target);
            rows.done = y + 1;
        }
    }
}

// False when the data stopped (cut or undecodable) before the last row, or
// the clock said stop.
bool ReadFrameRows(png_structp png, FrameRows& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    ReadRowsInTurn(png, rows);
    return !rows.stopped;
}

// The filtered frame rows that are inflated whole by libdeflate (about
// twice as fast as zlib through libpng) at most this many bytes; a larger
// frame, or one the fast way does not take, is read by libpng row by row.
constexpr std::size_t kMostInflatedWhole = std::size_t{8} << 20;

// Undoes row's filter in place (up: the row above, unfiltered; null for the
// first); false for a filter PNG does not have.
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* up, std::size_t size, std::size_t bpp) {
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = bpp; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            if (up)
                for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + up[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < size; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                const int above = up ? up[i] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + (left + above) / 2);
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < size; ++i) {
                const int left = i >= bpp ? row[i - bpp] : 0;
                const int above = up ? up[i] : 0;
                const int corner = up && i >= bpp ? up[i - bpp] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + PaethPredictor(left, above, corner));
            }
            return true;
        default: return false;
    }
}

}  // namespace

ApngSource::ApngSource(const std::filesystem::path& path, ProgressCallback progress)
    : path_(path), clock_(std::move(progress)) {
    OpenedForReading opened = OpenForReading(path);
    if (opened.notRegular) throw ImagingError(Error(ErrorCode::SpecialFile, path));
    if (!opened.file) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(opened.error));
    file_ = std::move(opened.file);
    std::error_code sizeError;
    fileSize_ = std::filesystem::file_size(path, sizeError);
    if (sizeError) throw ImagingError(Error(ErrorCode::CannotOpen, path).System(sizeError));
    ReadChunks();
    // The canvas is made when the first frame is composed: a file waiting
    // for the memory its road needs holds no canvas meanwhile.
    Rewind();
}

void ApngSource::NoteDamage(SourceDamage damage, std::uint64_t at) {
    if (damage_ && damageAt_ <= at) return;
    damage_ = damage;
    damageAt_ = at;
}

bool ApngSource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    return SeekFile(file_.get(), offset) && std::fread(out, 1, count, file_.get()) == count;
}

void ApngSource::ReadChunks() {
    std::uint8_t signature[8];
    if (std::fread(signature, 1, 8, file_.get()) != 8 || std::memcmp(signature, kPngSignature, 8) != 0)
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::NotPng)));
    ChunkWalk walk;
    for (std::uint64_t at = 8; !walk.ended;) {
        std::uint8_t head[8];
        if (at + 8 > fileSize_ || !ReadAt(at, head, 8)) {
            walk.cut = true;
            break;
        }
        const std::uint32_t length = Load32(head);
        const char* type = reinterpret_cast<const char*>(head + 4);
        if (length > 0x7FFFFFFFu) Damaged(path_, "a chunk length is out of range");
        const std::uint64_t dataAt = at + 8;
        const bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        if (!walk.haveHeader && !isHeader) Damaged(path_, "the first chunk is not IHDR");
        if (dataAt + length + 4 > fileSize_) {
            // The file ends inside the chunk: only image data is worth its part.
            walk.cut = true;
            const bool data = std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "fdAT", 4) == 0;
            if (data) {
                const auto available = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, fileSize_ - dataAt));
                TakeChunk(type, length, available, dataAt, walk);
            }
            break;
        }
        TakeChunk(type, length, length, dataAt, walk);
        at = dataAt + length + 4;
    }
    if (!walk.haveHeader)
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PngTruncated)));
    SettleFrames(walk);
}

void ApngSource::TakeChunk(const char* type, std::uint32_t length, std::uint32_t available, std::uint64_t dataAt,
                           ChunkWalk& walk) {
    std::vector<std::uint8_t>& data = walk.data;
    // The chunk's data, and whether its CRC holds (the frame it concerns
    // is told when it does not).
    const auto readData = [&](std::uint32_t most, std::uint32_t image) {
        if (length > most) Damaged(path_, "a chunk is longer than its kind allows");
        data.resize(length + 4);
        ReadMeasured(file_.get(), path_, data.data(), length + 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        crc = crc32(crc, data.data(), length);
        if (static_cast<std::uint32_t>(crc) != Load32(data.data() + length))
            NoteDamage(SourceDamage{SourceDamage::Kind::BadChecksum, image, 0}, dataAt - 8);
        data.resize(length);
    };
    const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    const bool whole = dataAt + length + 4 <= fileSize_;
    if (is("IHDR")) {
        if (walk.haveHeader) Damaged(path_, "IHDR is given twice");
        readData(13, 0);
        if (length != 13) Damaged(path_, "IHDR has the wrong length");
        TakeHeader(data.data());
        walk.haveHeader = true;
    } else if (is("PLTE")) {
        readData(768, 0);
        palette_ = data;
    } else if (is("tRNS")) {
        readData(256, 0);
        transparency_ = data;
    } else if (is("acTL")) {
        // The frames are counted; the count it announces only tells whether
        // the file ends before its last frame.
        if (walk.sawImage) return;
        readData(8, 0);
        walk.animated = true;
        if (length == 8) announced_ = Load32(data.data());
    } else if (is("fcTL")) {
        readData(26, static_cast<std::uint32_t>(frames_.size()));
        if (length != 26) Damaged(path_, "a frame control chunk has the wrong length");
        if (!walk.animated) return;
        if (!walk.sawImage) walk.frameBeforeImage = true;
        frames_.push_back(FrameControl(data.data()));
    } else if (is("IDAT")) {
        walk.sawImage = true;
        if (available > 0) walk.image.push_back({dataAt, available, dataAt - 8, whole, available < length});
    } else if (is("fdAT")) {
        if (length < 4) Damaged(path_, "a frame data chunk is too short");
        // Data before any frame control chunk, or for the default image, belongs to no frame.
        if (!frames_.empty() && walk.sawImage && !(walk.frameBeforeImage && frames_.size() == 1) && available > 4)
            frames_.back().data.push_back({dataAt + 4, available - 4, dataAt - 8, whole, available < length});
    } else if (is("IEND")) {
        // Data in IEND (which has none) is passed over, as libpng does.
        if (length == 0) readData(0, frames_.empty() ? 0 : static_cast<std::uint32_t>(frames_.size() - 1));
        walk.ended = true;
    }
}

void ApngSource::SettleFrames(ChunkWalk& walk) {
    if (!walk.animated || frames_.empty()) {
        // A still picture: the default image is the one frame.
        frames_.clear();
        announced_ = 0;
        FrameRecord still;
        still.rect = FrameRect{0, 0, width_, height_};
        still.data = std::move(walk.image);
        frames_.push_back(std::move(still));
    } else if (walk.frameBeforeImage) {
        frames_.front().data = std::move(walk.image);
    }
    // A frame without data (the file ends first) shows nothing new: it is left out.
    std::erase_if(frames_, [](const FrameRecord& f) { return f.data.empty(); });
    if (frames_.empty())
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(ErrorCode::PngTruncated)));
    const auto last = static_cast<std::uint32_t>(frames_.size() - 1);
    if (frames_.back().data.back().cut) {
        // Cut inside the last frame's data: what of it decodes is shown.
        NoteDamage(SourceDamage{SourceDamage::Kind::ImageEndsEarly, last, 0}, fileSize_);
    } else if (walk.cut || !walk.ended || frames_.size() < announced_) {
        NoteDamage(SourceDamage{SourceDamage::Kind::FileEndsEarly, last, announced_}, fileSize_);
    }
}

void ApngSource::TakeHeader(const std::uint8_t* data) {
    // The raw bytes are kept because DecodeFrame reuses them for every frame, changing only the
    // size.
    std::memcpy(ihdr_, data, 13);
    const std::uint32_t w = Load32(ihdr_);
    const std::uint32_t h = Load32(ihdr_ + 4);
    const auto refuse = [this](ErrorCode why) {
        throw ImagingError(Error(ErrorCode::ReadFailed, path_).Because(Error(why)));
    };
    if (w == 0 || h == 0) refuse(ErrorCode::EmptyPicture);
    // The limit also keeps both sides well inside an int, which the casts below need.
    if (w > kMaxSide || h > kMaxSide) refuse(ErrorCode::PictureTooLarge);
    // Byte 8 of IHDR is the bit depth.
    if (ihdr_[8] == 16) refuse(ErrorCode::SixteenBitSamples);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
}

ApngSource::FrameRecord ApngSource::FrameControl(const std::uint8_t* data) const {
    FrameRecord frame;
    const std::uint32_t w = Load32(data + 4);
    const std::uint32_t h = Load32(data + 8);
    const std::uint32_t x = Load32(data + 12);
    const std::uint32_t y = Load32(data + 16);
    // Written as subtractions so that huge values cannot wrap, with x and y compared first so that
    // the subtractions cannot go below zero. On a screen 100 wide, x = 80 and w = 30 is refused
    // because 30 > 20. ComposeNext and Blend index the canvas by this rectangle without checking
    // again.
    if (w == 0 || h == 0 || x > static_cast<std::uint32_t>(width_) || y > static_cast<std::uint32_t>(height_) ||
        w > static_cast<std::uint32_t>(width_) - x || h > static_cast<std::uint32_t>(height_) - y)
        Damaged(path_, "a frame's region is outside the screen");
    frame.rect = FrameRect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
    frame.delayNumerator = Load16(data + 20);
    frame.delayDenominator = Load16(data + 22);
    // Unknown operations are read as the defaults.
    frame.dispose = data[24] <= kDisposePrevious ? data[24] : std::uint8_t{kDisposeNone};
    frame.blend = data[25] <= kBlendOver ? data[25] : std::uint8_t{kBlendSource};
    return frame;
}

FrameDuration ApngSource::Duration(std::uint32_t frame) const {
    // A frame number past the end gets the default duration, 0/1000, rather than an error.
    if (frame >= frames_.size()) return {};
    const FrameRecord& f = frames_[frame];
    return {f.delayNumerator, f.delayDenominator};
}

void ApngSource::EnsureCanvas() {
    if (canvas_.Width() != width_ || canvas_.Height() != height_) canvas_ = Bitmap(width_, height_);
}

void ApngSource::Rewind() {
    // A canvas not made yet is made cleared.
    if (canvas_.ByteSize() > 0)
        std::fill(canvas_.Data(), canvas_.Data() + canvas_.ByteSize(), std::uint8_t{0});
    next_ = 0;
    pendingDispose_ = kDisposeNone;
    pendingRect_ = {};
    saved_.clear();
}

void ApngSource::ComposeNext() {
    if (next_ >= frames_.size()) throw ImagingError(Error(ErrorCode::NoSuchFrame).Values(next_));
    EnsureCanvas();
    const std::size_t stride = canvas_.Stride();
    const auto rowOf = [&](const FrameRect& r, int y) {
        return canvas_.Data() + static_cast<std::size_t>(r.top + y) * stride + static_cast<std::size_t>(r.left) * 4;
    };
    // What the frame before asked for once it had been shown.
    Dispose(canvas_.Data());
    const FrameRecord& frame = frames_[next_];
    // The first frame has nothing before it to go back to: it clears instead.
    std::uint8_t dispose = frame.dispose;
    if (next_ == 0 && dispose == kDisposePrevious) dispose = kDisposeBackground;
    if (dispose == kDisposePrevious) {
        const std::size_t rowBytes = static_cast<std::size_t>(frame.rect.width) * 4;
        saved_.resize(rowBytes * static_cast<std::size_t>(frame.rect.height));
        for (int y = 0; y < frame.rect.height; ++y)
            std::memcpy(saved_.data() + static_cast<std::size_t>(y) * rowBytes, rowOf(frame.rect, y), rowBytes);
    }
    DrawFrame(frame);
    pendingDispose_ = dispose;
    pendingRect_ = frame.rect;
    ++next_;
}

void ApngSource::PlanFrameStream(const FrameRecord& frame) {
    synthetic_.clear();
    stream_.clear();
    Append(synthetic_, kPngSignature, 8);
    std::uint8_t header[13];
    std::memcpy(header, ihdr_, 13);
    Put32(header, static_cast<std::uint32_t>(frame.rect.width));
    Put32(header + 4, static_cast<std::uint32_t>(frame.rect.height));
    AppendChunk(synthetic_, "IHDR", header, 13);
    if (!palette_.empty()) AppendChunk(synthetic_, "PLTE", palette_.data(), palette_.size());
    if (!transparency_.empty()) AppendChunk(synthetic_, "tRNS", transparency_.data(), transparency_.size());
    // Each piece as an IDAT chunk of its own, its CRC left as zero: libpng is
    // told not to check it, the file's own CRC is checked as it is read.
    std::size_t from = 0;
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        AppendChunkHead(synthetic_, "IDAT", frame.data[i].length);
        stream_.push_back({from, static_cast<std::uint32_t>(synthetic_.size() - from), -1});
        stream_.push_back({frame.data[i].offset, frame.data[i].length, static_cast<int>(i)});
        from = synthetic_.size();
        const std::uint8_t zero[4] = {};
        Append(synthetic_, zero, 4);
    }
    AppendChunk(synthetic_, "IEND", nullptr, 0);
    stream_.push_back({from, static_cast<std::uint32_t>(synthetic_.size() - from), -1});
}

void ApngSource::Inflater::Free::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

bool ApngSource::DrawFrameWhole(const FrameRecord& frame) {
    // 8-bit samples, not interlaced, no colour key (a palette's tRNS is its
    // table's alphas), every chunk in the file: anything else, and any
    // damage found here, goes to libpng, which says what it is.
    const int colourType = ihdr_[9];
    if (ihdr_[8] != 8 || ihdr_[10] != 0 || ihdr_[11] != 0 || ihdr_[12] != 0) return false;
    if (colourType == 3) {
        if (palette_.empty() || palette_.size() % 3 != 0 || transparency_.size() > palette_.size() / 3) return false;
    } else if (colourType == 1 || colourType == 5 || colourType > 6 || !transparency_.empty()) {
        return false;
    }
    const std::size_t bpp = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const std::size_t width = static_cast<std::size_t>(frame.rect.width);
    const std::size_t height = static_cast<std::size_t>(frame.rect.height);
    const std::size_t rowBytes = width * bpp;
    const std::size_t inflatedSize = (rowBytes + 1) * height;
    if (inflatedSize > kMostInflatedWhole || frame.data.empty()) return false;
    std::size_t compressedSize = 0;
    for (const Piece& piece : frame.data) {
        if (!piece.whole || piece.cut) return false;
        compressedSize += piece.length;
    }
    if (compressedSize > kMostInflatedWhole) return false;
    // The pieces' data, each chunk's CRC checked.
    compressed_.resize(compressedSize);
    std::size_t at = 0;
    for (const Piece& piece : frame.data) {
        std::uint8_t prefix[8];
        const auto prefixSize = static_cast<std::size_t>(piece.offset - piece.chunkAt - 4);
        std::uint8_t stored[4];
        if (prefixSize > sizeof prefix || !SeekFile(file_.get(), piece.chunkAt + 4) ||
            std::fread(prefix, 1, prefixSize, file_.get()) != prefixSize ||
            std::fread(compressed_.data() + at, 1, piece.length, file_.get()) != piece.length ||
            std::fread(stored, 1, 4, file_.get()) != 4)
            return false;
        uLong crc = crc32(0, prefix, static_cast<uInt>(prefixSize));
        crc = crc32(crc, compressed_.data() + at, piece.length);
        if (static_cast<std::uint32_t>(crc) != Load32(stored)) return false;
        at += piece.length;
    }
    if (!inflater_.decompressor) {
        inflater_.decompressor.reset(libdeflate_alloc_decompressor());
        if (!inflater_.decompressor) throw ImagingError(Error(ErrorCode::NoMemory));
    }
    inflated_.resize(inflatedSize);
    std::size_t usedIn = 0;
    std::size_t madeOut = 0;
    if (libdeflate_zlib_decompress_ex(inflater_.decompressor.get(), compressed_.data(), compressedSize,
                                      inflated_.data(), inflatedSize, &usedIn, &madeOut) != LIBDEFLATE_SUCCESS ||
        usedIn != compressedSize || madeOut != inflatedSize)
        return false;
    // Every filter byte is checked before a pixel is drawn: a bad one leaves
    // the canvas as it was for libpng.
    for (std::size_t y = 0; y < height; ++y)
        if (inflated_[y * (rowBytes + 1)] > 4) return false;
    FrameLayout layout;
    layout.palette = colourType == 3;
    if (layout.palette) {
        for (int i = 0; i < 256; ++i) {
            const std::size_t entries = palette_.size() / 3;
            const auto e = static_cast<std::size_t>(i);
            const std::uint8_t* c = e < entries ? palette_.data() + e * 3 : nullptr;
            const std::uint8_t a = e < transparency_.size() ? transparency_[e] : 255;
            layout.table[i] = c ? MakePixel(c[0], c[1], c[2], a) : MakePixel(0, 0, 0, 255);
        }
    }
    FrameRows rows;
    rows.layout = &layout;
    rows.width = width;
    rows.height = static_cast<png_uint_32>(height);
    rows.over = frame.blend == kBlendOver;
    rows.canvas = canvas_.Data() + static_cast<std::size_t>(frame.rect.top) * canvas_.Stride() +
                  static_cast<std::size_t>(frame.rect.left) * 4;
    rows.stride = canvas_.Stride();
    row_.resize(width * 4);
    const std::uint8_t* up = nullptr;
    for (std::size_t y = 0; y < height; ++y) {
        if (y % kRowsPerLook == 0 && !clock_.Tick()) throw ImagingError(Error(ErrorCode::Cancelled));
        std::uint8_t* row = inflated_.data() + y * (rowBytes + 1);
        Unfilter(row[0], row + 1, up, rowBytes, bpp);
        up = row + 1;
        const std::uint8_t* p = row + 1;
        std::uint8_t* to = rows.over ? row_.data() : rows.canvas + y * rows.stride;
        switch (colourType) {
            case 0:
                for (std::size_t x = 0; x < width; ++x, to += 4) to[0] = to[1] = to[2] = p[x], to[3] = 255;
                break;
            case 2:
                for (std::size_t x = 0; x < width; ++x, to += 4, p += 3) {
                    to[0] = p[0];
                    to[1] = p[1];
                    to[2] = p[2];
                    to[3] = 255;
                }
                break;
            case 3:
                for (std::size_t x = 0; x < width; ++x, to += 4) StorePixel(to, layout.table[p[x]]);
                break;
            case 4:
                for (std::size_t x = 0; x < width; ++x, to += 4, p += 2) to[0] = to[1] = to[2] = p[0], to[3] = p[1];
                break;
            default: std::memcpy(to, p, width * 4);
        }
        if (rows.over) DrawRow(rows, static_cast<png_uint_32>(y), row_.data());
    }
    return true;
}

void ApngSource::DrawFrame(const FrameRecord& frame) {
    if (DrawFrameWhole(frame)) return;
    PlanFrameStream(frame);
    FrameStream stream;
    stream.file = file_.get();
    stream.synthetic = synthetic_.data();
    stream.parts = stream_.data();
    stream.partCount = stream_.size();
    stream.pieces = frame.data.data();

    PngRead png(stream);
    if (!png.png || !png.info) throw ImagingError(Error(ErrorCode::NoMemory));
    FrameLayout layout;
    if (!ReadFrameHead(png.png, png.info, static_cast<png_uint_32>(frame.rect.width),
                       static_cast<png_uint_32>(frame.rect.height), layout)) {
        if (stream.ioErrno != 0) throw ImagingError(Error(ErrorCode::ReadFailed, path_).System(stream.ioErrno));
        if (stream.changed) throw ImagingError(Error(ErrorCode::SourceChanged, path_));
        Damaged(path_, stream.message);
    }
    FrameRows rows;
    rows.layout = &layout;
    rows.width = static_cast<std::size_t>(frame.rect.width);
    rows.height = static_cast<png_uint_32>(frame.rect.height);
    rows.over = frame.blend == kBlendOver;
    rows.canvas = canvas_.Data() + static_cast<std::size_t>(frame.rect.top) * canvas_.Stride() +
                  static_cast<std::size_t>(frame.rect.left) * 4;
    rows.stride = canvas_.Stride();
    rows.clock = &clock_;
    if (layout.passes > 1 && !rows.over) {
        // The passes fill the region on the canvas in turn; what none reaches stays clear.
        for (png_uint_32 y = 0; y < rows.height; ++y) std::memset(rows.canvas + y * rows.stride, 0, rows.width * 4);
        rows.picture = rows.canvas;
        rows.pictureStride = rows.stride;
    } else if (layout.passes > 1) {
        // The passes fill the frame's picture, then it is blended over.
        framePixels_.Reshape(frame.rect.width, frame.rect.height);
        std::fill(framePixels_.Data(), framePixels_.Data() + framePixels_.ByteSize(), std::uint8_t{0});
        rows.picture = framePixels_.Data();
        rows.pictureStride = framePixels_.Stride();
    } else if (rows.over) {
        row_.resize(rows.width * 4);
        rows.row = row_.data();
    }
    const bool whole = ReadFrameRows(png.png, rows);
    if (rows.stopped) throw ImagingError(Error(ErrorCode::Cancelled));
    if (stream.ioErrno != 0) throw ImagingError(Error(ErrorCode::ReadFailed, path_).System(stream.ioErrno));
    if (stream.changed) throw ImagingError(Error(ErrorCode::SourceChanged, path_));
    if (layout.passes > 1 && rows.over) {
        for (png_uint_32 y = 0; y < rows.height; ++y)
            DrawRow(rows, y, framePixels_.Row(static_cast<int>(y)));
    } else if (layout.passes == 1 && !whole && !rows.over) {
        // Rows the data did not reach are left clear.
        for (png_uint_32 y = rows.done; y < rows.height; ++y)
            std::memset(rows.canvas + y * rows.stride, 0, rows.width * 4);
    }
    if (!whole) NoteDamage(SourceDamage{SourceDamage::Kind::ImageEndsEarly, next_, 0}, frame.data.front().chunkAt);
    if (stream.badPiece >= 0) {
        NoteDamage(SourceDamage{SourceDamage::Kind::BadChecksum, next_, 0},
                   frame.data[static_cast<std::size_t>(stream.badPiece)].chunkAt);
    }
}

void ApngSource::SaveState(std::vector<std::uint8_t>& out) const {
    // The next frame's number, then the canvas it is drawn onto: the last
    // frame's disposal is done on the copy, so no region saved for it is
    // kept in the state.
    const std::size_t canvasBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
    out.resize(sizeof next_ + canvasBytes);
    std::memcpy(out.data(), &next_, sizeof next_);
    std::uint8_t* canvas = out.data() + sizeof next_;
    // A canvas not made yet is a clear one.
    if (canvas_.ByteSize() == canvasBytes)
        std::memcpy(canvas, canvas_.Data(), canvasBytes);
    else
        std::memset(canvas, 0, canvasBytes);
    Dispose(canvas);
}

void ApngSource::RestoreState(const std::vector<std::uint8_t>& state) {
    EnsureCanvas();
    if (state.size() != sizeof next_ + canvas_.ByteSize()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    std::uint32_t next = 0;
    std::memcpy(&next, state.data(), sizeof next);
    if (next > frames_.size()) throw ImagingError(Error(ErrorCode::StoredFrameDamaged));
    next_ = next;
    std::memcpy(canvas_.Data(), state.data() + sizeof next_, canvas_.ByteSize());
    pendingDispose_ = kDisposeNone;
    pendingRect_ = {};
}

void ApngSource::Dispose(std::uint8_t* canvas) const {
    const std::size_t stride = canvas_.Stride();
    const std::size_t rowBytes = static_cast<std::size_t>(pendingRect_.width) * 4;
    for (int y = 0; y < pendingRect_.height; ++y) {
        std::uint8_t* row = canvas + static_cast<std::size_t>(pendingRect_.top + y) * stride +
                            static_cast<std::size_t>(pendingRect_.left) * 4;
        if (pendingDispose_ == kDisposeBackground)
            std::memset(row, 0, rowBytes);
        else if (pendingDispose_ == kDisposePrevious)
            std::memcpy(row, saved_.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
    }
}

}  // namespace imaging
