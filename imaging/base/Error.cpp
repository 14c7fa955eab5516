/*
 * Builds errors step by step and words them for a user. A failure starts as an Error with its
 * code; the setters fill in the system's error, the cause, the detail or the numbers and return
 * the same object, so calls can be chained. ImagingError then carries it up, and
 * ErrorFromCurrentException turns whatever was caught back into an Error, which can become the
 * cause of another. Describe walks that chain outermost first, taking each sentence from Sentence.
 */
#include "imaging/base/Error.h"

#include <cerrno>
#include <new>

namespace imaging {

// Rethrows the exception being handled so that the catch clauses can sort it by type. Their order
// matters: ImagingError and std::bad_alloc both derive from std::exception, so after that clause
// they would be caught as Other and lose their codes.
Error ErrorFromCurrentException() {
    try {
        // With no exception being handled, this ends the program through std::terminate.
        throw;
    } catch (const ImagingError& e) {
        return e.error();
    } catch (const std::bad_alloc&) {
        return Error(ErrorCode::NoMemory);
    } catch (const std::exception& e) {
        return Error(ErrorCode::Other).Detail(e.what());
    } catch (...) {
        return Error(ErrorCode::Other);
    }
}

Error& Error::System(int errnum) {
    // An error_code of value 0 tests as false, so Describe would give no reason and SystemCause
    // would pass over it; EIO in place of 0 keeps the failure visible.
    system = std::error_code(errnum != 0 ? errnum : EIO, std::generic_category());
    return *this;
}

// Stored as it is: unlike the errno form, a zero code here stays zero and counts as no system
// error.
Error& Error::System(std::error_code error) {
    system = error;
    return *this;
}

Error& Error::Because(Error inner) {
    // The inner error is taken by value and is complete before it is linked, so a chain cannot
    // loop back on itself and the walks along it end. Copies of the outer error share this one,
    // which is const for that reason.
    cause = std::make_shared<const Error>(std::move(inner));
    return *this;
}

Error& Error::Detail(std::string text) {
    detail = std::move(text);
    return *this;
}

Error& Error::Values(long long a, long long b, long long c, long long d) {
    values = {a, b, c, d};
    return *this;
}

namespace {

// " (text)", or nothing for no text.
std::string Bracketed(const std::string& text) { return text.empty() ? text : " (" + text + ")"; }

// The sentence of the code alone, before the system's reason or the cause.
std::string Sentence(const Error& e, PathWording pathText) {
    using C = ErrorCode;
    switch (e.code) {
        case C::CannotOpen:
            return "cannot open";
        case C::SpecialFile:
            return "not a regular file";
        case C::NotGif:
            return "not a GIF file";
        case C::NotAnimation:
            return "not an animated picture: GIF, PNG or WebP";
        case C::EmptyFile:
            return "empty file";
        case C::Truncated:
            return "file is truncated";
        case C::Damaged:
            return "file is damaged";
        case C::EmptyImage:
            return "image is empty";
        case C::TooLarge:
            return "image is too large";
        case C::Cancelled:
            return "cancelled";
        case C::SourceChanged:
            return "the file changed while it was being read";
        case C::NoSuchFrame:
            return "there is no frame " + std::to_string(e.values[0]);
        case C::NoMemory:
            return "not enough memory";
        case C::Other:
            return e.detail;
        case C::ReadFailed:
            return e.path.empty() ? std::string("cannot read") : "cannot read " + pathText(e.path);
        case C::WriteFailed:
            return "cannot write " + pathText(e.path);
        case C::NotPng:
            return "not a PNG file";
        case C::PngTruncated:
            return "the PNG file is truncated";
        case C::PngDamaged:
            return "the PNG file is damaged (" + e.detail + ")";
        case C::PngRefused:
            return e.detail;
        case C::EmptyPicture:
            return "the picture is empty";
        case C::NoSuchEncoder:
            return "no encoder for that format";
        case C::SixteenBitSamples:
            return "16-bit samples are not supported";
        case C::WebPDamaged:
            return "the WebP file is damaged (" + e.detail + ")";
        case C::WebPRefused:
            return "libwebp could not encode the animation (" + e.detail + ")";
        case C::InvalidPictureSize:
            return "invalid picture size";
        case C::PictureTooLarge:
            return "picture is too large";
        case C::FrameNotStored:
            return "cannot store a frame";
        case C::StoredFrameUnreadable:
            return "cannot read a stored frame";
        case C::StoredFrameDamaged:
            return "stored frame is damaged";
        case C::AddEmptyPicture:
            return "cannot add an empty picture to the GIF";
        case C::PictureTooLargeForGif:
            return "the picture is too large for a GIF (at most 65535 x 65535)";
        case C::FrameSizeMismatch:
            // The first frame's size comes first in values: Values(320, 240, 300, 200) gives "(320
            // x 240), not 300 x 200".
            return "every frame must have the size of the first (" + std::to_string(e.values[0]) + " x " +
                   std::to_string(e.values[1]) + "), not " + std::to_string(e.values[2]) + " x " +
                   std::to_string(e.values[3]);
        case C::LoopWithoutFrames:
            return "cannot add the looping extension: the GIF has no frames";
        case C::SaveWithoutFrames:
            return "cannot save the GIF: it has no frames";
        case C::ReduceColours:
            return "cannot reduce colours";
        case C::InvalidSettings:
            return "invalid settings";
        case C::SpillCreate:
            return "cannot create a spill file in " + pathText(e.path);
        case C::SpillWrite:
            return "cannot write the spill file in " + pathText(e.path);
        case C::SpillRead:
            return "cannot read back the spill file";
        case C::SpillTruncated:
            return "cannot read back the spill file: it is truncated";
        case C::TempFolderWrite:
            return "cannot write to the temporary folder";
        case C::OutputFolderWrite:
            return "cannot write to the output folder";
        case C::OutputNameTooLong:
            return "the output name is too long";
        case C::FrameWrite:
            return "cannot write a frame to the temporary folder";
        case C::FrameReadBack:
            return "cannot read a frame back from the temporary folder";
        case C::TimeLimitPassed:
            return "took longer than the time limit" + Bracketed(e.detail);
        case C::OutputLimitPassed:
            return "output larger than the limit" + Bracketed(e.detail);
        case C::InputLimitPassed:
            return "input larger than the limit" + Bracketed(e.detail);
        case C::FramesOutsideSource:
            // With values[0] 1 and detail "--frames 10-20" this reads "has 1 frame, fewer than
            // --frames 10-20 asks for".
            return "has " + std::to_string(e.values[0]) + (e.values[0] == 1 ? " frame" : " frames") +
                   ", fewer than " + (e.detail.empty() ? std::string("the span") : e.detail) + " asks for";
        case C::MemoryLimitPassed:
            return "too large for the memory limit (" + std::to_string(e.values[0]) + " MB)";
        case C::TempFolderTooSmall:
            return "needs about " + std::to_string(e.values[0]) + " MB in the temporary folder, which has " +
                   std::to_string(e.values[1]) + " MB free";
    }
    // Reached only by a code that matches no case; without a return here, running off the end
    // would be undefined behaviour.
    return e.detail;
}

}  // namespace

std::string Describe(const Error& error, PathWording pathText) {
    std::string text = Sentence(error, pathText);
    // A cause takes precedence over the error's own system code, which then goes unmentioned.
    // FrameReadBack caused by StoredFrameDamaged reads "cannot read a frame back from the
    // temporary folder: stored frame is damaged".
    if (error.cause)
        text += ": " + Describe(*error.cause, pathText);
    else if (error.system == std::errc::not_enough_memory)
        text += ": not enough memory";  // one wording for memory, whichever layer ran out
    else if (error.system)
        text += ": " + error.system.message();
    return text;
}

std::error_code SystemCause(const Error& error) {
    // The outermost system error wins, even where Describe words the cause instead.
    for (const Error* e = &error; e != nullptr; e = e->cause.get())
        if (e->system) return e->system;
    return {};
}

// The base class is initialised before error_, so Describe reads the error before it is moved
// from. what() has the default path wording; for another, call Describe on error().
ImagingError::ImagingError(Error error)
    : std::runtime_error(Describe(error)), error_(std::make_shared<const Error>(std::move(error))) {}

}  // namespace imaging
