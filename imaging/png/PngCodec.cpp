#include "imaging/png/PngCodec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Error.h"
#include "imaging/files/FrameFile.h"
#include "imaging/files/StdioFile.h"
#include "imaging/png/PngFrameRead.h"

namespace imaging {
namespace {

// The file is read back at once, so speed beats size: stored deflate blocks
// and no filtering. Measured on 1000 x 1000 frames (write plus read), RGBA
// takes about 12 ms stored against 115 ms at level 1; an indexed frame of a
// noisy animation spent more time in level-1 deflate than everything else of
// the reversal. The page cache absorbs the larger file.
constexpr int kCompressionLevel = 0;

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
    bool stopped = false;  // the encoder's caller said stop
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
    const std::function<bool()>* keepGoing = nullptr;  // asked between bands of rows; none when null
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
    if (layout.keepGoing == nullptr || !*layout.keepGoing) {
        png_write_image(png, layout.rows);
    } else {
        // A band between two looks: a few milliseconds of compression even
        // on the widest screens.
        constexpr png_uint_32 kRowsPerLook = 64;
        for (png_uint_32 y = 0; y < layout.height; y += kRowsPerLook) {
            if (!(*layout.keepGoing)()) throw ImagingError(Error(ErrorCode::Cancelled));
            png_write_rows(png, layout.rows + y, std::min(kRowsPerLook, layout.height - y));
        }
    }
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
    png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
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
        if (width != 0 && height > kPngMaxIndexedPixels / width) throw failed(Error(ErrorCode::PictureTooLarge));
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
    WritePng(file, picture, {});
}

void WritePng(FrameFile& file, const Bitmap& picture, const std::function<bool()>& keepGoing) {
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
        if (keepGoing) layout.keepGoing = &keepGoing;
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

void ReadFramePngWithLibpng(FrameFile& file, FramePicture& picture) {
    PngContext ctx;
    ctx.frameFile = &file;
    ReadSource(ctx, file.Path(), nullptr, &picture);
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

}  // namespace imaging
