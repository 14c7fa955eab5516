// What can go wrong in the picture pieces and the reversal, errors that carry
// the code, the file and the system's error apart, and the one function that
// turns them into the short sentence a user reads.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "imaging/base/PathText.h"

namespace imaging {

// Each code has one sentence (see Describe); where the code takes the
// system's reason or a cause, it follows after ": ".
enum class ErrorCode {
    // Reading a GIF file
    CannotOpen,     // "cannot open" + system
    SpecialFile,    // "not a regular file": a named pipe, a device or a socket
    NotGif,         // "not a GIF file"
    NotAnimation,   // "not an animated picture: GIF, PNG or WebP": what the command line reads
    EmptyFile,      // "empty file"
    Truncated,      // "file is truncated"
    Damaged,        // "file is damaged"
    EmptyImage,     // "image is empty"
    TooLarge,       // "image is too large"
    Cancelled,      // "cancelled"
    SourceChanged,  // "the file changed while it was being read": its bytes differ from those indexed
    NoSuchFrame,    // "there is no frame <n>": a frame the file does not have was asked for

    // Any step
    NoMemory,  // "not enough memory", whichever step ran out
    Other,     // detail: an unforeseen failure in its own words

    // A named file: "cannot read <path>" / "cannot write <path>", then the
    // cause or the system's reason; without a path, "cannot read" alone
    // (for a message that names the file already)
    ReadFailed,
    WriteFailed,

    // PNG files and pictures
    NotPng,              // "not a PNG file"
    PngTruncated,        // "the PNG file is truncated"
    PngDamaged,          // "the PNG file is damaged (<detail>)"
    PngRefused,          // detail: libpng's own words when it refused to write
    EmptyPicture,        // "the picture is empty"
    NoSuchEncoder,       // "no encoder for that format"
    SixteenBitSamples,   // "16-bit samples are not supported"
    WebPDamaged,         // "the WebP file is damaged (<detail>)"
    WebPRefused,         // "libwebp could not encode the animation (<detail>)"
    InvalidPictureSize,  // "invalid picture size"
    PictureTooLarge,     // "picture is too large"

    // Frames the decoder keeps packed
    FrameNotStored,         // "cannot store a frame"
    StoredFrameUnreadable,  // "cannot read a stored frame"
    StoredFrameDamaged,     // "stored frame is damaged"

    // The GIF writer
    AddEmptyPicture,        // "cannot add an empty picture to the GIF"
    PictureTooLargeForGif,  // "the picture is too large for a GIF (at most 65535 x 65535)"
    FrameSizeMismatch,      // "every frame must have the size of the first (W x H), not w x h"
    LoopWithoutFrames,      // "cannot add the looping extension: the GIF has no frames"
    SaveWithoutFrames,      // "cannot save the GIF: it has no frames"
    ReduceColours,          // "cannot reduce colours", then the cause if known
    InvalidSettings,        // "invalid settings"
    SpillCreate,            // "cannot create a spill file in <path>" + system
    SpillWrite,             // "cannot write the spill file in <path>" + system
    SpillRead,              // "cannot read back the spill file" + system
    SpillTruncated,         // "cannot read back the spill file: it is truncated"

    // The reversal of one file
    TempFolderWrite,    // "cannot write to the temporary folder" + system
    OutputFolderWrite,  // "cannot write to the output folder" + system
    OutputNameTooLong,  // "the output name is too long": longer than the output folder takes
    FrameWrite,         // "cannot write a frame to the temporary folder" + system
    FrameReadBack,      // "cannot read a frame back from the temporary folder" + cause
    TimeLimitPassed,    // "took longer than the time limit", then the limit as detail in brackets
    OutputLimitPassed,  // "output larger than the limit", then the limit as detail in brackets
    InputLimitPassed,   // "input larger than the limit", then the limit as detail in brackets
    FramesOutsideSource,  // "has N frames, fewer than" the span as detail ("--frames 10-20") "asks for"
    MemoryLimitPassed,  // "too large for the memory limit (<n> MB)": its canvases cannot fit even alone
    TempFolderTooSmall, // "needs about <n> MB in the temporary folder, which has <m> MB free"
};

struct Error {
    ErrorCode code = ErrorCode::Other;
    std::filesystem::path path;          // the file or folder concerned, when there is one
    std::error_code system;              // the system's error, when the system caused the failure
    std::string detail;                  // a library's own words, when it gave some
    std::array<long long, 4> values{};   // numbers the sentence quotes (a frame, two sizes)
    std::shared_ptr<const Error> cause;  // the failure that made this one, when there is one

    Error() = default;
    explicit Error(ErrorCode c, std::filesystem::path p = {}) : code(c), path(std::move(p)) {}

    // Records an errno value (0 counts as a plain input/output error).
    Error& System(int errnum);
    Error& System(std::error_code error);
    Error& Because(Error inner);
    Error& Detail(std::string text);
    Error& Values(long long a, long long b = 0, long long c = 0, long long d = 0);
};

// How a sentence writes the paths it names. A program that shows names in
// its own way (quoted for a terminal, control characters made visible)
// passes its own, so only the path in the sentence changes.
using PathWording = std::string (*)(const std::filesystem::path&);

// The short sentence a user reads, without a full stop: "not a GIF file",
// "cannot write /out/a.gif: No space left on device".
std::string Describe(const Error& error, PathWording pathText = PathText);

// The system's error behind this error or, failing that, behind its causes.
std::error_code SystemCause(const Error& error);

// The failure the exception being handled stands for: its own error for an
// ImagingError, NoMemory for std::bad_alloc, Other with the exception's own
// words for anything else. Only inside a catch block.
Error ErrorFromCurrentException();

// The one exception type the imaging layer and the engine throw; what() is Describe(error).
class ImagingError : public std::runtime_error {
public:
    explicit ImagingError(Error error);
    const Error& error() const noexcept { return *error_; }

private:
    std::shared_ptr<const Error> error_;  // shared so copies of the exception stay cheap and noexcept
};

}  // namespace imaging
