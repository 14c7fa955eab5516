#include "imaging/png/PngCodec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Error.h"
#include "imaging/files/FrameFile.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/files/StdioFile.h"

namespace imaging {
namespace {

// The file is read back at once, so speed beats size: stored deflate blocks
// and no filtering. Measured on 1000 x 1000 frames (write plus read), RGBA
// takes about 12 ms stored against 115 ms at level 1; an indexed frame of a
// noisy animation spent more time in level-1 deflate than everything else of
// the reversal. The page cache absorbs the larger file.
constexpr int kCompressionLevel = 0;

// Largest width or height accepted when reading; the pixel count is bounded
// again by Bitmap's memory cap.
constexpr png_uint_32 kMaxSide = png_uint_32{1} << 26;

// Most pixels a frame read as indices may have: as many as the largest bitmap.
constexpr png_uint_32 kMaxIndexedPixels = png_uint_32{64} << 20;

// What the libpng callbacks report back. libpng leaves by longjmp on error,
// so only plain data lives here and in the functions that call setjmp.
struct PngContext {
    // Where the bytes come from (a file by name or the frame file) or go
    // (memory).
    std::FILE* file = nullptr;
    FrameFile* frameFile = nullptr;
    std::vector<std::uint8_t>* sink = nullptr;
    // or memory
    const std::uint8_t* memory = nullptr;
    std::size_t memorySize = 0;
    std::size_t memoryAt = 0;
    int ioErrno = 0;
    bool truncated = false;
    char message[256] = {};
};

PngContext& Context(png_structp png) { return *static_cast<PngContext*>(png_get_error_ptr(png)); }

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    std::snprintf(Context(png).message, sizeof Context(png).message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Encoded files are made in memory and written whole.
void WriteData(png_structp png, png_bytep data, png_size_t length) {
    PngContext& ctx = Context(png);
    // No exception may cross libpng; its own error path leaves instead.
    bool stored = true;
    try {
        ctx.sink->insert(ctx.sink->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    if (!stored) {
        ctx.ioErrno = ENOMEM;
        png_error(png, "not enough memory");
    }
}

void FlushData(png_structp) {}

// Reads exactly length bytes; false when the source failed (ioErrno set) or
// ended first (truncated set).
bool ReadBytes(PngContext& ctx, std::uint8_t* data, std::size_t length) {
    if (ctx.memory != nullptr) {
        if (ctx.memorySize - ctx.memoryAt < length) {
            ctx.truncated = true;
            return false;
        }
        std::memcpy(data, ctx.memory + ctx.memoryAt, length);
        ctx.memoryAt += length;
        return true;
    }
    if (ctx.frameFile != nullptr) {
        while (length > 0) {
            std::span<const std::uint8_t> bytes;
            if (!ctx.frameFile->Next(1, length, bytes)) {
                ctx.ioErrno = errno != 0 ? errno : EIO;
                return false;
            }
            if (bytes.empty()) {
                ctx.truncated = true;
                return false;
            }
            std::copy(bytes.begin(), bytes.end(), data);
            data += bytes.size();
            length -= bytes.size();
        }
        return true;
    }
    if (std::fread(data, 1, length, ctx.file) == length) return true;
    if (std::ferror(ctx.file))
        ctx.ioErrno = errno != 0 ? errno : EIO;
    else
        ctx.truncated = true;
    return false;
}

void ReadData(png_structp png, png_bytep data, png_size_t length) {
    if (!ReadBytes(Context(png), data, length)) png_error(png, "read error");
}

struct WriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    WriteStruct(const WriteStruct&) = delete;
    WriteStruct& operator=(const WriteStruct&) = delete;
    explicit WriteStruct(PngContext& ctx) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, OnError, OnWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~WriteStruct() { png_destroy_write_struct(&png, &info); }
};

struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;
    explicit ReadStruct(PngContext& ctx) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, OnError, OnWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~ReadStruct() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Everything the encoder needs, prepared before libpng is entered.
struct PngLayout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool paletted = false;
    int colours = 0;
    int transparentEntries = 0;  // tRNS length: up to the last entry that is not opaque
    png_color palette[256] = {};
    png_byte alpha[256] = {};
    png_bytepp rows = nullptr;
};

// Gives every pixel its palette position; false when there are more than 256 colours.
bool IndexPicture(const Bitmap& picture, ColourIndex& colours, std::vector<std::uint8_t>& indices) {
    const std::size_t count =
        static_cast<std::size_t>(picture.Width()) * static_cast<std::size_t>(picture.Height());
    indices.resize(count);
    const std::uint8_t* src = picture.Data();
    std::uint8_t* out = indices.data();
    Pixel last = LoadPixel(src);
    int lastIndex = colours.Add(last);
    for (std::size_t i = 0; i < count; ++i) {
        const Pixel p = LoadPixel(src + i * 4);
        if (p != last) {
            lastIndex = colours.Add(p);
            if (lastIndex < 0) return false;
            last = p;
        }
        out[i] = static_cast<std::uint8_t>(lastIndex);
    }
    return true;
}

bool Encode(png_structp png, png_infop info, const PngLayout& layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, png_get_error_ptr(png), WriteData, FlushData);
    png_set_IHDR(png, info, layout.width, layout.height, 8,
                 layout.paletted ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.paletted) {
        png_set_PLTE(png, info, layout.palette, layout.colours);
        if (layout.transparentEntries > 0)
            png_set_tRNS(png, info, layout.alpha, layout.transparentEntries, nullptr);
    }
    // Every index is below the colour count by construction; libpng's check
    // of each written index costs as much as the indexing itself.
    png_set_check_for_invalid_index(png, 0);
    png_set_compression_level(png, kCompressionLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_buffer_size(png, 1u << 17);
    png_write_info(png, info);
    png_write_image(png, layout.rows);
    png_write_end(png, nullptr);
    return true;
}

// An 8-bit palette PNG without interlacing (every frame file with few colours)
// is read as indices and expanded here through one table of whole pixels:
// libpng expands in two passes per row (palette, then alpha or filler), which
// cost more than the rest of the read. Entries past the palette are opaque
// black and entries past tRNS opaque, as libpng makes them.
struct PaletteExpansion {
    bool used = false;
    int colourCount = 0;
    Pixel table[256] = {};
};

// Reads the header and sets up the expansion of every PNG kind to 8-bit RGBA.
// Kept out of the functions that call setjmp: g++ at -Os warns that the
// locals of this loop, inlined there, might be clobbered by the longjmp.
[[gnu::noinline]] void FillExpansion(png_const_colorp palette, int paletteSize, png_const_bytep alpha,
                                     int alphaSize, PaletteExpansion& expansion) {
    for (int i = 0; i < 256; ++i) {
        const png_color c = palette && i < paletteSize ? palette[i] : png_color{0, 0, 0};
        const png_byte a = alpha && i < alphaSize ? alpha[i] : png_byte{255};
        expansion.table[i] = MakePixel(c.red, c.green, c.blue, a);
    }
}

bool ReadHeader(png_structp png, png_infop info, png_uint_32& width, png_uint_32& height,
                PaletteExpansion& expansion, bool ownFile) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, png_get_error_ptr(png), ReadData);
    if (ownFile) {
        // A file this process wrote a moment ago: its chunk CRCs and the
        // zlib sum only repeat what was just computed, and they cost as much
        // as the rest of the read. Lengths and structure are still checked.
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
    png_set_user_limits(png, kMaxSide, kMaxSide);
    // Only the pixels and their colours matter; every other chunk (text,
    // colour profile, ...) is skipped unread. libpng would otherwise allocate
    // and clear a buffer of the announced length first, so a few bytes
    // claiming a 2 GiB text chunk cost 2 GiB of memory (the size limit for
    // chunks is a benign error, which is only a warning here).
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // A damaged colour profile or text chunk must not stop a frame from loading.
    png_set_benign_errors(png, 1);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    // libpng would only report an index past the palette at png_read_end,
    // which is never called, so its per-byte check is pure cost; such an
    // index reads as opaque black either way.
    png_set_check_for_invalid_index(png, 0);
    png_read_info(png, info);

    const png_byte colourType = png_get_color_type(png, info);
    const png_byte bitDepth = png_get_bit_depth(png, info);
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colourType == PNG_COLOR_TYPE_PALETTE && bitDepth == 8 &&
        png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
        png_colorp palette = nullptr;
        int paletteSize = 0;
        png_get_PLTE(png, info, &palette, &paletteSize);
        png_bytep alpha = nullptr;
        int alphaSize = 0;
        if (hasTrns) png_get_tRNS(png, info, &alpha, &alphaSize, nullptr);
        FillExpansion(palette, paletteSize, alpha, alphaSize, expansion);
        expansion.used = true;
        expansion.colourCount = std::min(paletteSize, 256);
        png_read_update_info(png, info);
        width = png_get_image_width(png, info);
        height = png_get_image_height(png, info);
        if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width))
            png_error(png, "unsupported pixel layout");
        return true;
    }
    if (bitDepth == 16) png_set_scale_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (hasTrns) png_set_tRNS_to_alpha(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((colourType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTrns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4)
        png_error(png, "unsupported pixel layout");
    return true;
}

bool ReadPixels(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

// Reads each row's indices into the start of its own RGBA row and expands them
// in place from the right end, so no second buffer is needed.
bool ReadPalettePixels(png_structp png, png_bytepp rows, png_uint_32 width, png_uint_32 height,
                       const PaletteExpansion& expansion) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (png_uint_32 y = 0; y < height; ++y) {
        png_bytep row = rows[y];
        png_read_row(png, row, nullptr);
        for (std::size_t x = width; x-- > 0;) StorePixel(row + x * 4, expansion.table[row[x]]);
    }
    return true;
}

// Reads the indices as they are, each row into its place.
bool ReadIndexRows(png_structp png, std::uint8_t* indices, png_uint_32 width, png_uint_32 height) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, indices + std::size_t{y} * width, nullptr);
    return true;
}

ImagingError ReadFailure(const std::filesystem::path& path, const PngContext& ctx) {
    Error error(ErrorCode::ReadFailed, path);
    if (ctx.ioErrno != 0)
        error.System(ctx.ioErrno);
    else if (ctx.truncated)
        error.Because(Error(ErrorCode::PngTruncated));
    else
        error.Because(Error(ErrorCode::PngDamaged).Detail(ctx.message));
    return ImagingError(std::move(error));
}

// Encodes into ctx's destination (a file or memory).
void EncodeLayout(PngContext& ctx, const std::filesystem::path& path, const PngLayout& layout) {
    WriteStruct png(ctx);
    if (!png.png || !png.info)
        throw ImagingError(Error(ErrorCode::WriteFailed, path).Because(Error(ErrorCode::NoMemory)));
    if (!Encode(png.png, png.info, layout)) {
        if (ctx.ioErrno != 0) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(ctx.ioErrno));
        throw ImagingError(
            Error(ErrorCode::WriteFailed, path).Because(Error(ErrorCode::PngRefused).Detail(ctx.message)));
    }
}

void WriteLayout(FrameFile& file, const PngLayout& layout) {
    // The whole file is made in memory and written in one call; the buffer
    // is kept for the next frame.
    thread_local std::vector<std::uint8_t> encoded;
    encoded.clear();
    PngContext ctx;
    ctx.sink = &encoded;
    EncodeLayout(ctx, file.Path(), layout);
    if (!file.Replace(encoded.data(), encoded.size()))
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).System(errno != 0 ? errno : EIO));
}


// ctx holds the source (a file or the frame file), read from its start.
void ReadSource(PngContext& ctx, const std::filesystem::path& path, Bitmap* picture, FramePicture* frame) {
    const auto failed = [&path](Error cause) {
        return ImagingError(Error(ErrorCode::ReadFailed, path).Because(std::move(cause)));
    };
    png_byte signature[8] = {};
    if (!ReadBytes(ctx, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        if (ctx.ioErrno != 0) throw ImagingError(Error(ErrorCode::ReadFailed, path).System(ctx.ioErrno));
        throw failed(Error(ErrorCode::NotPng));
    }

    ReadStruct png(ctx);
    if (!png.png || !png.info) throw failed(Error(ErrorCode::NoMemory));
    png_set_sig_bytes(png.png, sizeof signature);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    PaletteExpansion expansion;
    if (!ReadHeader(png.png, png.info, width, height, expansion, frame != nullptr))
        throw ReadFailure(path, ctx);

    if (frame != nullptr && expansion.used) {
        // The same bound as a bitmap of that size, so no file makes us take more.
        if (width != 0 && height > kMaxIndexedPixels / width) throw failed(Error(ErrorCode::PictureTooLarge));
        frame->MakeIndexed(static_cast<int>(width), static_cast<int>(height));
        frame->colourCount = expansion.colourCount;
        std::copy(std::begin(expansion.table), std::end(expansion.table), frame->colours.begin());
        if (!ReadIndexRows(png.png, frame->indices.data(), width, height)) throw ReadFailure(path, ctx);
        return;
    }
    if (frame != nullptr) {
        try {
            frame->MakeRgba(static_cast<int>(width), static_cast<int>(height));
        } catch (const ImagingError& e) {
            throw failed(e.error());
        }
        picture = &frame->rgba;
    } else if (static_cast<png_uint_32>(picture->Width()) != width ||
               static_cast<png_uint_32>(picture->Height()) != height) {
        try {
            picture->Reshape(static_cast<int>(width), static_cast<int>(height));
        } catch (const ImagingError& e) {
            throw failed(e.error());
        }
    }
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture->Row(static_cast<int>(y));
    const bool read = expansion.used ? ReadPalettePixels(png.png, rows.data(), width, height, expansion)
                                     : ReadPixels(png.png, rows.data());
    if (!read) throw ReadFailure(path, ctx);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

enum class OwnRead { Done, NotOwn, SystemFailed };

// The picture's zlib stream, read across its IDAT chunks: the stored blocks
// the frame writer makes, nothing else.
class StoredStream {
public:
    StoredStream(FrameFile& file, std::uint32_t firstChunk) : file_(file), chunkLeft_(firstChunk) {}

    // Copies the next n bytes of the stream's data to out; false where the
    // stream is not what the frame writer makes or ends first.
    bool Take(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (blockLeft_ == 0) {
                std::uint8_t head[5];
                if (final_ || !Raw(head, 5)) return false;
                // Stored (type 0), its length and that length's complement.
                if ((head[0] & 0x06) != 0) return false;
                final_ = (head[0] & 1) != 0;
                blockLeft_ = head[1] | std::size_t{head[2]} << 8;
                if ((head[3] | std::size_t{head[4]} << 8) != (~blockLeft_ & 0xFFFF)) return false;
                continue;
            }
            const std::size_t step = std::min(n, blockLeft_);
            if (!Raw(out, step)) return false;
            out += step;
            n -= step;
            blockLeft_ -= step;
        }
        return true;
    }

    // The zlib header: deflate with a window, no preset dictionary.
    bool Header() {
        std::uint8_t head[2];
        if (!Raw(head, 2)) return false;
        return (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && (head[0] << 8 | head[1]) % 31 == 0 &&
               (head[1] & 0x20) == 0;
    }

    // True when the last block read was the final one and is used up.
    bool AtEnd() const { return final_ && blockLeft_ == 0; }
    // Skips bytes of the stream as they are (the zlib sum after the blocks).
    bool Skip(std::size_t n) { return Raw(nullptr, n); }

    bool Failed() const { return systemFailed_; }

private:
    // The stream's bytes as they are, moving on to the next IDAT chunk when
    // one is used up.
    bool Raw(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (chunkLeft_ == 0) {
                std::span<const std::uint8_t> bytes;
                // The CRC of the chunk behind, then the next chunk's length and type.
                if (!Next(12, 12, bytes) || bytes.size() < 12) return false;
                if (std::memcmp(bytes.data() + 8, "IDAT", 4) != 0) return false;
                chunkLeft_ = BigEndian32(bytes.data() + 4);
                if (chunkLeft_ > 0x7FFFFFFFu) return false;
                continue;
            }
            std::span<const std::uint8_t> bytes;
            if (!Next(1, std::min<std::size_t>(n, chunkLeft_), bytes) || bytes.empty()) return false;
            if (out) {
                std::memcpy(out, bytes.data(), bytes.size());
                out += bytes.size();
            }
            n -= bytes.size();
            chunkLeft_ -= static_cast<std::uint32_t>(bytes.size());
        }
        return true;
    }

    bool Next(std::size_t least, std::size_t most, std::span<const std::uint8_t>& bytes) {
        if (file_.Next(least, most, bytes)) return true;
        systemFailed_ = true;
        return false;
    }

    FrameFile& file_;
    std::uint32_t chunkLeft_;
    std::size_t blockLeft_ = 0;
    bool final_ = false;
    bool systemFailed_ = false;
};

// The picture's colours from a palette and its transparency. The colours of
// the frames of a file mostly stay; the table of the last ones is kept.
void SetFrameColours(FramePicture& picture, const std::uint8_t* palette, int paletteSize, const std::uint8_t* alpha,
                     int alphaSize) {
    struct Colours {
        int paletteSize = 0;
        int alphaSize = 0;
        std::uint8_t palette[768] = {};
        std::uint8_t alpha[256] = {};
        std::array<Pixel, 256> table{};
    };
    thread_local Colours last;
    const std::size_t paletteBytes = static_cast<std::size_t>(paletteSize) * 3;
    // A file without tRNS (or PLTE) gives no table at all: the library's
    // copies are never asked to read from a null pointer, even for no bytes.
    const std::size_t alphaBytes = static_cast<std::size_t>(alphaSize);
    if (last.paletteSize != paletteSize || last.alphaSize != alphaSize ||
        (paletteBytes > 0 && std::memcmp(last.palette, palette, paletteBytes) != 0) ||
        (alphaBytes > 0 && std::memcmp(last.alpha, alpha, alphaBytes) != 0)) {
        last.paletteSize = paletteSize;
        last.alphaSize = alphaSize;
        if (paletteBytes > 0) std::memcpy(last.palette, palette, paletteBytes);
        if (alphaBytes > 0) std::memcpy(last.alpha, alpha, alphaBytes);
        for (int i = 0; i < 256; ++i) {
            last.table[static_cast<std::size_t>(i)] =
                i < paletteSize ? MakePixel(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2],
                                            i < alphaSize ? alpha[i] : 255)
                                : MakePixel(0, 0, 0, 255);
        }
    }
    picture.colours = last.table;
    picture.colourCount = paletteSize;
}

// Reads the frame file as the frame writer makes it: an 8-bit palette PNG
// without interlacing whose image data are stored deflate blocks of rows
// without filtering, with no chunks but the palette and its transparency
// before them. Its indices are copied out as they stand; libpng would take
// as long to set itself up as this takes for a small frame. Anything else
// (another kind of PNG, a damaged file) is libpng's to read or refuse.
// Chunk CRCs and the zlib sum are not checked: they only repeat the sums
// just computed by the writer.
OwnRead ReadOwnFrame(FrameFile& file, FramePicture& picture) {
    std::span<const std::uint8_t> bytes;
    // Signature, IHDR (length, type, 13 bytes, CRC), and the next chunk's length and type.
    if (!file.Next(8 + 25 + 8, 8 + 25 + 8, bytes)) return OwnRead::SystemFailed;
    if (bytes.size() < 41 || png_sig_cmp(bytes.data(), 0, 8) != 0) return OwnRead::NotOwn;
    const std::uint8_t* ihdr = bytes.data() + 8;
    if (BigEndian32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return OwnRead::NotOwn;
    const std::uint32_t width = BigEndian32(ihdr + 8);
    const std::uint32_t height = BigEndian32(ihdr + 12);
    // 8 bits, palette, deflate, the basic filters, no interlacing.
    if (ihdr[16] != 8 || ihdr[17] != 3 || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) return OwnRead::NotOwn;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || height > kMaxIndexedPixels / width)
        return OwnRead::NotOwn;

    std::uint8_t palette[768];
    int paletteSize = 0;
    std::uint8_t alpha[256];
    int alphaSize = 0;
    bool hasAlpha = false;
    bool hasPadding = false;
    std::uint32_t length = BigEndian32(bytes.data() + 33);
    std::uint8_t type[4];
    std::memcpy(type, bytes.data() + 37, 4);
    while (std::memcmp(type, "IDAT", 4) != 0) {
        const bool isPalette = std::memcmp(type, "PLTE", 4) == 0;
        const bool isAlpha = std::memcmp(type, "tRNS", 4) == 0;
        if (isPalette && (paletteSize > 0 || length == 0 || length % 3 != 0 || length > 768)) return OwnRead::NotOwn;
        if (isAlpha && (paletteSize == 0 || hasAlpha || hasPadding || length > static_cast<std::uint32_t>(paletteSize)))
            return OwnRead::NotOwn;
        // The writer's padding, which keeps the image data in place whatever the colours.
        const bool isPadding = std::memcmp(type, FramePngLayout::kPaddingType, 4) == 0;
        if (isPadding && (paletteSize == 0 || hasPadding || length > FramePngLayout::kFixedHeadBytes))
            return OwnRead::NotOwn;
        if (!isPalette && !isAlpha && !isPadding) return OwnRead::NotOwn;
        // The chunk's data, its CRC, the next chunk's length and type.
        if (!file.Next(length + 12, length + 12, bytes)) return OwnRead::SystemFailed;
        if (bytes.size() < length + 12) return OwnRead::NotOwn;
        if (isPalette) {
            std::memcpy(palette, bytes.data(), length);
            paletteSize = static_cast<int>(length / 3);
        } else if (isPadding) {
            hasPadding = true;
        } else {
            std::memcpy(alpha, bytes.data(), length);
            alphaSize = static_cast<int>(length);
            hasAlpha = true;
        }
        length = BigEndian32(bytes.data() + length + 4);
        std::memcpy(type, bytes.data() + (bytes.size() - 4), 4);
    }
    if (paletteSize == 0 || length > 0x7FFFFFFFu) return OwnRead::NotOwn;

    StoredStream stream(file, length);
    if (!stream.Header()) return stream.Failed() ? OwnRead::SystemFailed : OwnRead::NotOwn;
    picture.MakeIndexed(static_cast<int>(width), static_cast<int>(height));
    std::uint8_t* row = picture.indices.data();
    for (std::uint32_t y = 0; y < height; ++y, row += width) {
        std::uint8_t filter = 0;
        if (!stream.Take(&filter, 1) || filter != 0 || !stream.Take(row, width))
            return stream.Failed() ? OwnRead::SystemFailed : OwnRead::NotOwn;
    }
    // The rows end the stream, whose sum follows (not checked); the chunks
    // after it are never needed.
    if (!stream.AtEnd() || !stream.Skip(4)) return stream.Failed() ? OwnRead::SystemFailed : OwnRead::NotOwn;
    SetFrameColours(picture, palette, paletteSize, alpha, alphaSize);
    return OwnRead::Done;
}

// Reads the rows [first, end) of a frame file the frame writer made in its
// fixed layout for the picture's size, in place: the head (checked whole:
// size, lengths, CRCs; the colours are taken from it) and the bands of those
// rows (their CRCs, stored block headers and filter bytes), nothing else.
// The rest of picture is left as it is. False where the file's head is not
// of that layout (it is to be read whole); throws ImagingError for a file
// of that layout that is damaged or cut short, and when the system fails.
bool ReadOwnRows(FrameFile& file, FramePicture& picture, int first, int end) {
    const FramePngLayout layout(picture.width, picture.height);
    if (!layout.fixedHead) return false;
    const auto systemFailed = [&file](int errnum) {
        return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).System(errnum != 0 ? errnum : EIO));
    };
    const auto damaged = [&file](const char* what) {
        return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).Because(Error(ErrorCode::PngDamaged).Detail(what)));
    };
    const auto truncated = [&file] {
        return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).Because(Error(ErrorCode::PngTruncated)));
    };
    constexpr std::size_t kHead = FramePngLayout::kFixedHeadBytes + FramePngLayout::kZlibChunkBytes;
    std::uint8_t head[kHead];
    std::size_t got = 0;
    if (!file.ReadAt(0, head, kHead, got)) throw systemFailed(errno);
    if (got < kHead) return false;
    if (png_sig_cmp(head, 0, 8) != 0) return false;
    // Each chunk in turn: its type and a length the layout allows, then its CRC.
    std::size_t at = 8;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const auto chunk = [&](const char* type, std::uint32_t most) {
        if (at + 12 > kHead) return false;
        length = BigEndian32(head + at);
        if (std::memcmp(head + at + 4, type, 4) != 0 || length > most || at + 12 + length > kHead) return false;
        data = head + at + 8;
        return true;
    };
    const auto checkAndPass = [&] {
        const auto crc = static_cast<std::uint32_t>(crc32(0, head + at + 4, static_cast<uInt>(4 + length)));
        if (crc != BigEndian32(data + length)) throw damaged("CRC error");
        at += 12 + length;
    };
    if (!chunk("IHDR", 13) || length != 13) return false;
    checkAndPass();
    const std::uint8_t* ihdr = head + 16;
    if (BigEndian32(ihdr) != static_cast<std::uint32_t>(picture.width) ||
        BigEndian32(ihdr + 4) != static_cast<std::uint32_t>(picture.height) || ihdr[8] != 8 || ihdr[9] != 3 ||
        ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return false;
    if (!chunk("PLTE", 768) || length == 0 || length % 3 != 0) return false;
    checkAndPass();
    const std::uint8_t* palette = data;
    const int paletteSize = static_cast<int>(length / 3);
    const std::uint8_t* alpha = nullptr;
    int alphaSize = 0;
    if (chunk("tRNS", static_cast<std::uint32_t>(paletteSize))) {
        checkAndPass();
        alpha = data;
        alphaSize = static_cast<int>(length);
    }
    if (!chunk(FramePngLayout::kPaddingType, FramePngLayout::kFixedHeadBytes) ||
        at + 12 + length != FramePngLayout::kFixedHeadBytes)
        return false;
    checkAndPass();
    if (!chunk("IDAT", 2) || length != 2 || (data[0] << 8 | data[1]) % 31 != 0 || (data[0] & 0x0F) != 8 ||
        (data[1] & 0x20) != 0)
        return false;
    checkAndPass();
    SetFrameColours(picture, palette, paletteSize, alpha, alphaSize);
    if (first >= end) return true;

    // The bands of the rows, a few at a time into a buffer kept for the next frame.
    thread_local std::vector<std::uint8_t> buffer;
    constexpr std::uint64_t kMostBuffer = 1 << 20;
    const std::size_t w = static_cast<std::size_t>(picture.width);
    std::uint8_t expected[6];
    const std::size_t lastBand = layout.BandOf(end - 1);
    for (std::size_t band = layout.BandOf(first); band <= lastBand;) {
        std::size_t bands = 1;
        std::uint64_t bytes = 12 + layout.BandDataBytes(band);
        while (band + bands <= lastBand && bytes + 12 + layout.BandDataBytes(band + bands) <= kMostBuffer)
            bytes += 12 + layout.BandDataBytes(band + bands++);
        if (buffer.size() < bytes) buffer.resize(static_cast<std::size_t>(bytes));
        if (!file.ReadAt(layout.BandOffset(band, FramePngLayout::kFixedHeadBytes), buffer.data(),
                         static_cast<std::size_t>(bytes), got))
            throw systemFailed(errno);
        if (got < bytes) throw truncated();
        const std::uint8_t* chunkAt = buffer.data();
        for (std::size_t b = band; b < band + bands; ++b) {
            const std::uint64_t n = layout.BandDataBytes(b);
            if (BigEndian32(chunkAt) != n || std::memcmp(chunkAt + 4, "IDAT", 4) != 0) throw damaged("IDAT");
            const std::uint32_t crc = static_cast<std::uint32_t>(
                crc32(0, chunkAt + 4, static_cast<uInt>(4 + n)));
            if (crc != BigEndian32(chunkAt + 8 + n)) throw damaged("CRC error");
            const std::uint8_t* p = chunkAt + 8;
            for (int y = layout.BandFirstRow(b); y < layout.BandEndRow(b); ++y) {
                std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(y) * w;
                for (std::size_t j = 0; j < layout.rowBlocks; ++j) {
                    const std::size_t size = layout.BlockBytes(j);
                    const bool final = y + 1 == picture.height && j + 1 == layout.rowBlocks;
                    expected[0] = final ? 1 : 0;
                    expected[1] = static_cast<std::uint8_t>(size);
                    expected[2] = static_cast<std::uint8_t>(size >> 8);
                    expected[3] = static_cast<std::uint8_t>(~size);
                    expected[4] = static_cast<std::uint8_t>(~size >> 8);
                    expected[5] = 0;  // the row's filter byte: none
                    const std::size_t headBytes = j == 0 ? 6 : 5;
                    if (std::memcmp(p, expected, headBytes) != 0) throw damaged("stored block");
                    p += headBytes;
                    const std::size_t indices = size - (j == 0 ? 1 : 0);
                    std::memcpy(row, p, indices);
                    row += indices;
                    p += indices;
                }
            }
            chunkAt += 12 + n;
        }
        band += bands;
    }
    return true;
}

void ReadFile(const std::filesystem::path& path, Bitmap* picture, FramePicture* frame) {
    FilePtr file = OpenFile(path, "rb");
    if (!file) throw ImagingError(Error(ErrorCode::ReadFailed, path).System(errno));
    PngContext ctx;
    ctx.file = file.get();
    ReadSource(ctx, path, picture, frame);
}

}  // namespace

void WritePng(const std::filesystem::path& path, const Bitmap& picture) {
    FrameFile file(path);
    WritePng(file, picture);
}

void WritePng(FrameFile& file, const Bitmap& picture) {
    if (picture.Empty())
        throw ImagingError(Error(ErrorCode::WriteFailed, file.Path()).Because(Error(ErrorCode::EmptyPicture)));

    PngLayout layout;
    layout.width = static_cast<png_uint_32>(picture.Width());
    layout.height = static_cast<png_uint_32>(picture.Height());
    ColourIndex colours;
    // Kept per thread: a fresh megabyte per frame costs more in page faults
    // than the indexing itself.
    thread_local std::vector<std::uint8_t> indices;
    layout.paletted = IndexPicture(picture, colours, indices);
    std::vector<png_bytep> rows(layout.height);
    if (layout.paletted) {
        layout.colours = colours.Count();
        for (int i = 0; i < layout.colours; ++i) {
            const Rgba c = Channels(colours.Colours()[i]);
            layout.palette[i] = png_color{c.r, c.g, c.b};
            layout.alpha[i] = c.a;
            if (c.a != 255) layout.transparentEntries = i + 1;
        }
        for (png_uint_32 y = 0; y < layout.height; ++y)
            rows[y] = indices.data() + std::size_t{y} * layout.width;
    } else {
        // libpng takes non-const rows but only reads them when writing.
        auto* data = const_cast<std::uint8_t*>(picture.Data());
        for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = data + std::size_t{y} * picture.Stride();
    }
    layout.rows = rows.data();
    WriteLayout(file, layout);
}

void WritePng(const std::filesystem::path& path, const FramePicture& picture) {
    if (!picture.indexed) {
        WritePng(path, picture.rgba);
        return;
    }
    if (picture.Empty())
        throw ImagingError(Error(ErrorCode::WriteFailed, path).Because(Error(ErrorCode::EmptyPicture)));
    // The colours are written as they are: no counting, no second index pass.
    PngLayout layout;
    layout.width = static_cast<png_uint_32>(picture.width);
    layout.height = static_cast<png_uint_32>(picture.height);
    layout.paletted = true;
    layout.colours = std::clamp(picture.colourCount, 1, 256);
    for (int i = 0; i < layout.colours; ++i) {
        const Rgba c = Channels(picture.colours[static_cast<std::size_t>(i)]);
        layout.palette[i] = png_color{c.r, c.g, c.b};
        layout.alpha[i] = c.a;
        if (c.a != 255) layout.transparentEntries = i + 1;
    }
    std::vector<png_bytep> rows(layout.height);
    // libpng takes non-const rows but only reads them when writing.
    auto* data = const_cast<std::uint8_t*>(picture.indices.data());
    for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = data + std::size_t{y} * layout.width;
    layout.rows = rows.data();
    FrameFile file(path);
    WriteLayout(file, layout);
}

void ReadFramePng(FrameFile& file, FramePicture& picture) {
    const auto failedSystem = [&file](int errnum) {
        return ImagingError(Error(ErrorCode::ReadFailed, file.Path()).System(errnum != 0 ? errnum : EIO));
    };
    if (!file.BeginRead()) throw failedSystem(errno);
    switch (ReadOwnFrame(file, picture)) {
        case OwnRead::Done:
            return;
        case OwnRead::SystemFailed:
            throw failedSystem(errno);
        case OwnRead::NotOwn:
            break;
    }
    if (!file.BackToStart()) throw failedSystem(errno);
    PngContext ctx;
    ctx.frameFile = &file;
    ReadSource(ctx, file.Path(), nullptr, &picture);
}

void ReadFramePng(FrameFile& file, FramePicture& picture, const FrameRect& changed) {
    // Only a picture of the file's form and size can take a part of it; a
    // change of every row is read whole, without the work of the checks.
    if (picture.indexed && !picture.Empty() && picture.indices.size() >= picture.PixelCount()) {
        const FrameRect area = Clip(changed, picture.width, picture.height);
        const int first = area.Empty() ? 0 : area.top;
        const int end = area.Empty() ? 0 : area.top + area.height;
        if ((first > 0 || end < picture.height) && ReadOwnRows(file, picture, first, end)) return;
    }
    ReadFramePng(file, picture);
}

void ReadFramePng(const std::filesystem::path& path, FramePicture& picture) {
    ReadFile(path, nullptr, &picture);
}

void ReadPng(const std::filesystem::path& path, Bitmap& picture) { ReadFile(path, &picture, nullptr); }

Bitmap ReadPng(const std::filesystem::path& path) {
    Bitmap picture;
    ReadPng(path, picture);
    return picture;
}

void ReadPng(std::span<const std::uint8_t> bytes, Bitmap& picture, const std::filesystem::path& name) {
    PngContext ctx;
    ctx.memory = bytes.data();
    ctx.memorySize = bytes.size();
    ReadSource(ctx, name, &picture, nullptr);
}

namespace {

bool EncodeImageData(png_structp png, png_infop info, const std::uint8_t* rows, int width, int height,
                     std::size_t stride, const PngSampleLayout& layout, int level) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, png_get_error_ptr(png), WriteData, FlushData);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.bitDepth,
                 layout.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) {
        // libpng asks for a palette; only the image data is kept, so any will do.
        std::array<png_color, 256> palette{};
        png_set_PLTE(png, info, palette.data(), std::clamp(layout.paletteSize, 1, 256));
    }
    png_set_compression_level(png, level);
    png_write_info(png, info);
    if (layout.bitDepth < 8) png_set_packing(png);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows + static_cast<std::size_t>(y) * stride));
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

int PngSampleLayout::PixelBytes() const {
    switch (colourType) {
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

std::vector<std::uint8_t> EncodePngImageData(const std::uint8_t* rows, int width, int height, std::size_t stride,
                                             const PngSampleLayout& layout, int level) {
    std::vector<std::uint8_t> file;
    PngContext ctx;
    ctx.sink = &file;
    {
        WriteStruct png(ctx);
        if (!png.png || !png.info) throw ImagingError(Error(ErrorCode::NoMemory));
        if (!EncodeImageData(png.png, png.info, rows, width, height, stride, layout, level)) {
            if (ctx.ioErrno == ENOMEM) throw ImagingError(Error(ErrorCode::NoMemory));
            throw ImagingError(Error(ErrorCode::PngRefused).Detail(ctx.message));
        }
    }
    // The image data is what the IDAT chunks hold, in their order.
    std::vector<std::uint8_t> data;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = BigEndian32(file.data() + at);
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
            const std::size_t had = data.size();
            data.resize(had + length);
            std::memcpy(data.data() + had, file.data() + at + 8, length);
        }
        at += 12 + std::size_t{length};
    }
    return data;
}

}  // namespace imaging
