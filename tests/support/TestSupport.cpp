/*
 * Builds GIF files in memory, reads and writes whole files, and supplies the scoped resources and
 * frame orders that tests lean on. BuildGif turns a recipe into bytes by driving giflib's encoder
 * in file order: screen, loop extension, then control block, descriptor and rows for each frame,
 * with giflib's output appended to a vector through a callback. Failures in building, file access
 * and folder creation surface as std::runtime_error. The temporary folder and the file size limit
 * take effect in their constructors and are undone in their destructors.
 */
#include "TestSupport.h"

#include <gif_lib.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

struct ColorMapDeleter {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapDeleter>;

// Gives null for an empty palette, which giflib takes as no colour table. Otherwise the size is
// rounded up to a power of two, at least 2, because GIF tables come only in such sizes: 5 colours
// make a table of 8 whose last three entries are black.
ColorMap MakeMap(const std::vector<std::uint32_t>& colours) {
    if (colours.empty()) return nullptr;
    int size = 2;
    while (size < static_cast<int>(colours.size())) size *= 2;
    ColorMap map(GifMakeMapObject(size, nullptr));
    if (!map) throw std::runtime_error("GifMakeMapObject failed");
    for (int i = 0; i < size; ++i) {
        const std::uint32_t c = i < static_cast<int>(colours.size()) ? colours[static_cast<std::size_t>(i)] : 0;
        map->Colors[i] = GifColorType{static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8),
                                      static_cast<GifByteType>(c)};
    }
    return map;
}

// giflib's output callback: UserData is the vector handed to EGifOpen. Returning the full length
// matters, since giflib takes a shorter count as a failed write.
int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

void Check(int result, const char* what) {
    if (result != GIF_OK) throw std::runtime_error(std::string("giflib: ") + what);
}

}  // namespace

std::vector<std::uint8_t> BuildGif(const GifRecipe& gifRecipe) {
    std::vector<std::uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, WriteToVector, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    // Closes the encoder when a later step throws. Closing still writes through WriteToVector, so
    // bytes is declared earlier and outlives this object.
    struct Closer {
        GifFileType* gif;
        ~Closer() {
            int e = 0;
            if (gif) EGifCloseFile(gif, &e);
        }
    } closer{gif};
    // Has to come before the screen descriptor, because giflib writes the version signature
    // together with it.
    EGifSetGifVersion(gif, true);

    ColorMap global = MakeMap(gifRecipe.globalPalette);
    // giflib copies the colour map it is given, so global keeps ownership of its own.
    Check(EGifPutScreenDesc(gif, gifRecipe.width, gifRecipe.height, 8, gifRecipe.backgroundIndex, global.get()), "screen");
    if (gifRecipe.loopCount) {
        Check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), "app leader");
        Check(EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0"), "app id");
        // Sub-block id 1, then the count with its low byte first: 300 (0x012C) is stored as 0x2C,
        // 0x01.
        const unsigned char sub[3] = {1, static_cast<unsigned char>(*gifRecipe.loopCount & 0xFF),
                                      static_cast<unsigned char>(*gifRecipe.loopCount >> 8)};
        Check(EGifPutExtensionBlock(gif, 3, sub), "app data");
        Check(EGifPutExtensionTrailer(gif), "app trailer");
    }
    for (const FrameRecipe& frame : gifRecipe.frames) {
        if (frame.graphicControl) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = frame.disposal;
            gcb.UserInputFlag = false;
            gcb.DelayTime = frame.delay;
            // An index of -1 equals giflib's NO_TRANSPARENT_COLOR, which leaves the transparency
            // flag clear.
            gcb.TransparentColor = frame.transparentIndex;
            GifByteType ext[4];
            const std::size_t len = EGifGCBToExtension(&gcb, ext);
            Check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext), "gce");
        }
        ColorMap local = MakeMap(frame.localPalette);
        // giflib 5.2.1 forgets (leaks) the previous image's local table when
        // the next image has none; hand it back first.
        if (!local && gif->Image.ColorMap != nullptr) {
            GifFreeMapObject(gif->Image.ColorMap);
            // Cleared so that closing the file does not free the same table again.
            gif->Image.ColorMap = nullptr;
        }
        Check(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced,
                               local.get()),
              "image desc");
        // The row pointers below are computed from width and height alone, so a mismatch must stop
        // here before anything is read past the indices.
        if (frame.indices.size() != static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height))
            throw std::runtime_error("frame indices do not match its size");
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
        // giflib expects the rows in file order; for interlaced images that is
        // the four-pass order.
        std::vector<int> order;
        if (frame.interlaced) {
            // For a height of 10 the passes give rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            const int starts[4] = {0, 4, 2, 1};
            const int steps[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = starts[pass]; y < frame.height; y += steps[pass]) order.push_back(y);
        } else {
            for (int y = 0; y < frame.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            const auto* row = frame.indices.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width);
            // EGifPutLine takes a writable buffer and masks the pixels in place, so each row is
            // copied and the recipe stays unchanged.
            line.assign(row, row + frame.width);
            Check(EGifPutLine(gif, line.data(), frame.width), "line");
        }
    }
    error = 0;
    // Closing appends the trailer, so bytes is a complete GIF only after this. The handle is gone
    // afterwards, hence closer is disarmed before the result is checked.
    const int closed = EGifCloseFile(gif, &error);
    closer.gif = nullptr;
    if (closed != GIF_OK) throw std::runtime_error("EGifCloseFile failed");
    return bytes;
}

FrameRecipe SolidFrame(int width, int height, std::uint8_t index, int delay) {
    FrameRecipe frame;
    frame.width = width;
    frame.height = height;
    frame.indices.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), index);
    frame.delay = delay;
    return frame;
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packs the bytes in memory order, whatever the machine's endianness: 0x11, 0x22, 0x33, 0xFF give
// 0x112233FF. The caller keeps x and y inside the bitmap.
std::uint32_t PixelAt(const imaging::Bitmap& bitmap, int x, int y) {
    const std::uint8_t* p = bitmap.Row(y) + static_cast<std::size_t>(x) * 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("zintaro-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        // create_directory returns false for a folder that already exists, so a name clash leads
        // to another try and never to sharing a folder.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

#ifdef _WIN32
// Windows has no limit of the kind: the tests that need one run on POSIX
// systems only (tests/CMakeLists.txt leaves them out).
FileSizeLimit::FileSizeLimit(std::uint64_t) { throw std::runtime_error("no file size limit on Windows"); }
FileSizeLimit::~FileSizeLimit() = default;
#else
// Only the soft limit is lowered. The hard limit stays, which lets an unprivileged process raise
// the soft one again in the destructor. Limit and signal handling belong to the whole process, so
// nested objects must end in reverse order.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    oldLimit_ = limit.rlim_cur;
    // Ignored before the limit drops, since the signal's default action would end the process
    // instead of letting the write fail.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = oldLimit_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Put back only after the old limit is restored, so no write meets the lowered limit with the
    // old handler in place.
    std::signal(SIGXFSZ, oldHandler_);
}
#endif

std::filesystem::path TestDataDir() { return ZINTARO_TESTDATA_DIR; }
std::filesystem::path ToolsDir() { return ZINTARO_TOOLS_DIR; }

// Exceptions of other types pass through to the caller.
std::optional<imaging::Error> ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const imaging::ImagingError& e) {
        return e.error();
    }
    return std::nullopt;
}

std::vector<std::uint32_t> WalkDescending(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    // Testing before the decrement lets the unsigned index reach 0 without wrapping: n = 3 gives
    // 2, 1, 0, and n = 0 gives nothing.
    for (std::uint32_t i = n; i-- > 0;) walk.push_back(i);
    return walk;
}

std::vector<std::uint32_t> WalkAscending(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    for (std::uint32_t i = 0; i < n; ++i) walk.push_back(i);
    return walk;
}

// The way back starts below the last frame: n = 4 gives 0, 1, 2, 3, 2, 1, 0, and n = 1 gives just
// 0. n has to be at least 1, as n - 1 is unsigned.
std::vector<std::uint32_t> WalkThereAndBack(std::uint32_t n) {
    std::vector<std::uint32_t> walk = WalkAscending(n);
    for (std::uint32_t i = n - 1; i-- > 0;) walk.push_back(i);
    return walk;
}

}  // namespace testsupport
