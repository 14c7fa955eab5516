// Test helpers: hand-made GIF files built in code, temporary folders, corpus paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"

namespace testsupport {

// Sets the process's helper-thread limit for a scope.
class HelperLimit {
public:
    explicit HelperLimit(unsigned limit) : saved_(imaging::HelperThreadLimit()) { imaging::SetHelperThreadLimit(limit); }
    ~HelperLimit() { imaging::SetHelperThreadLimit(saved_); }
    HelperLimit(const HelperLimit&) = delete;
    HelperLimit& operator=(const HelperLimit&) = delete;

private:
    unsigned saved_;
};

// One image of a hand-made GIF. Colours are 0xRRGGBB.
struct FrameRecipe {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    std::vector<std::uint8_t> indices;       // width * height, row by row
    std::vector<std::uint32_t> localPalette; // empty: no local colour table
    int transparentIndex = -1;               // -1: none
    int disposal = 0;                        // 0..3
    int delay = 0;                           // hundredths of a second
    bool interlaced = false;
    bool graphicControl = true;              // write a graphic control extension
};

struct GifRecipe {
    int width = 1;
    int height = 1;
    std::vector<std::uint32_t> globalPalette; // empty: no global colour table
    int backgroundIndex = 0;
    std::optional<std::uint16_t> loopCount;   // looping extension when set
    std::vector<FrameRecipe> frames;
};

// Encodes the description as GIF89a bytes with giflib.
std::vector<std::uint8_t> BuildGif(const GifRecipe& gifRecipe);

// A frame covering the whole screen filled with one index.
FrameRecipe SolidFrame(int width, int height, std::uint8_t index, int delay = 0);

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);

// RGBA of one pixel of a bitmap, packed 0xRRGGBBAA.
std::uint32_t PixelAt(const imaging::Bitmap& bitmap, int x, int y);

// The error the call throws as an ImagingError; nothing when it throws none.
std::optional<imaging::Error> ErrorOf(const std::function<void()>& call);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Lowers the largest file this process, and the programs it starts, may
// write, so that a write fails half way exactly as a full disk makes it fail
// (EFBIG instead of SIGXFSZ).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t oldLimit_ = 0;
    void (*oldHandler_)(int) = nullptr;
};

// The public GIF corpora beside the project, and the checking tools.
std::filesystem::path TestDataDir();
std::filesystem::path ToolsDir();

// Orders of frames a walk asks for, over n frames: n-1 down to 0; 0 up to
// n-1; and 0 up to n-1 then back down to 0 (the last frame once).
std::vector<std::uint32_t> WalkDescending(std::uint32_t n);
std::vector<std::uint32_t> WalkAscending(std::uint32_t n);
std::vector<std::uint32_t> WalkThereAndBack(std::uint32_t n);

}  // namespace testsupport
