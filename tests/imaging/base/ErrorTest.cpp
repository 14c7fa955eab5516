// The one table of the sentences a user reads for each error code; every
// other test compares codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "imaging/base/Error.h"

namespace {

using imaging::Error;
using imaging::ErrorCode;

// Checks that an error, built from a code plus optional path, system error, cause, detail text or
// numbers, turns into exactly the expected sentence. A row holds one built error and its sentence,
// and the parameterised test compares that sentence with both the described error and the text of
// the exception made from it. The plain tests after the table cover what a sentence alone cannot
// show: paths worded by the caller, a system error found behind nested causes, and an exception
// that still holds the error's separate parts.
struct SentenceCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique among the rows and made of letters, digits or underscores; googletest rejects
    // a duplicate, and a space or a dash too.
    const char* name;
    Error error;
    // Compared whole, punctuation included: a changed colon or bracket in the wording fails the
    // row just as a changed word does.
    const char* sentence;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SentenceCase. Without it a failing row would be printed as the raw bytes of the struct instead
// of by its name.
void PrintTo(const SentenceCase& c, std::ostream* os) { *os << c.name; }

// An error with neither a system error nor a cause. The path may be left out, and giving one does
// not put it in the sentence: the SpecialFile row passes /in/pipe.gif and still expects only "not
// a regular file". Rows that need a detail text or numbers chain Detail or Values onto the result.
Error Make(ErrorCode code, std::filesystem::path path = {}) { return Error(code, std::move(path)); }
// Takes a plain errno value, and has the path last so that a row such as SpillRead can leave it
// out. Two values are special in the table: 0 with WriteFailed still gives a reason, "Input/output
// error", and ENOMEM reads "not enough memory" instead of the system's own phrase.
Error WithSystem(ErrorCode code, int errnum, std::filesystem::path path = {}) {
    return Error(code, std::move(path)).System(errnum);
}
// Puts one error behind another; the sentence is then the outer one, a colon and the cause's.
// Calls nest: NotPng inside ReadFailed inside FrameReadBack gives "cannot read a frame back from
// the temporary folder: cannot read", then the frame's path, then "not a PNG file". The path
// argument belongs to the outer error, while the cause brings its own.
Error Caused(ErrorCode code, Error cause, std::filesystem::path path = {}) {
    return Error(code, std::move(path)).Because(std::move(cause));
}

class SentenceTest : public ::testing::TestWithParam<SentenceCase> {};

// Runs once for each row of the table below, and uses EXPECT so that a mismatch in the first
// comparison does not hide the result of the second.
TEST_P(SentenceTest, IsTheTextAUserReads) {
    EXPECT_EQ(imaging::Describe(GetParam().error), GetParam().sentence);
    // The exception's text must be the same sentence as the one described directly. The comparison
    // is by characters because what() gives a C string, where EXPECT_EQ would compare two
    // addresses. The temporary exception lives until the comparison is over, so the pointer is
    // still valid there.
    EXPECT_STREQ(imaging::ImagingError(GetParam().error).what(), GetParam().sentence);
}

// The reasons after the colon, such as "Input/output error", are the words glibc has for those
// errno values in English, so these rows depend on the C library and locale. A detail text appears
// in one of two ways, by code: PngDamaged adds it in brackets, while PngRefused and Other show it
// as the message itself. The order of Values matters: 4, 3, 3, 4 reads as a first frame of 4 x 3
// and an offending one of 3 x 4. A new code needs a row here to have its wording checked.
INSTANTIATE_TEST_SUITE_P(
    Codes, SentenceTest,
    ::testing::Values(
        // Reading a GIF file
        SentenceCase{"CannotOpen", WithSystem(ErrorCode::CannotOpen, ENOENT, "/in/a.gif"),
                     "cannot open: No such file or directory"},
        SentenceCase{"CannotOpenAFolder", WithSystem(ErrorCode::CannotOpen, EISDIR, "/in"),
                     "cannot open: Is a directory"},
        SentenceCase{"SpecialFile", Make(ErrorCode::SpecialFile, "/in/pipe.gif"), "not a regular file"},
        SentenceCase{"NotGif", Make(ErrorCode::NotGif), "not a GIF file"},
        SentenceCase{"NotAnimation", Make(ErrorCode::NotAnimation), "not an animated picture: GIF, PNG or WebP"},
        SentenceCase{"EmptyFile", Make(ErrorCode::EmptyFile), "empty file"},
        SentenceCase{"Truncated", Make(ErrorCode::Truncated), "file is truncated"},
        SentenceCase{"Damaged", Make(ErrorCode::Damaged), "file is damaged"},
        SentenceCase{"EmptyImage", Make(ErrorCode::EmptyImage), "image is empty"},
        SentenceCase{"TooLarge", Make(ErrorCode::TooLarge), "image is too large"},
        SentenceCase{"Cancelled", Make(ErrorCode::Cancelled), "cancelled"},
        SentenceCase{"SourceChanged", Make(ErrorCode::SourceChanged, "/in/a.gif"),
                     "the file changed while it was being read"},
        // Any step
        SentenceCase{"NoMemory", Make(ErrorCode::NoMemory), "not enough memory"},
        // The system running out of memory reads as the program's own words.
        SentenceCase{"WriteFailedNoMemory", WithSystem(ErrorCode::WriteFailed, ENOMEM, "/t/f.png"),
                     "cannot write /t/f.png: not enough memory"},
        SentenceCase{"Other", Make(ErrorCode::Other).Detail("vector too long"), "vector too long"},
        // A named file
        SentenceCase{"ReadFailedBySystem", WithSystem(ErrorCode::ReadFailed, ENOENT, "/t/absent.png"),
                     "cannot read /t/absent.png: No such file or directory"},
        // Without a path for a message that names the file itself.
        SentenceCase{"ReadFailedUnnamed", WithSystem(ErrorCode::ReadFailed, EIO, ""),
                     "cannot read: Input/output error"},
        SentenceCase{"WriteFailedBySystem", WithSystem(ErrorCode::WriteFailed, ENOSPC, "/dev/full"),
                     "cannot write /dev/full: No space left on device"},
        SentenceCase{"WriteFailedFileTooLarge",
                     WithSystem(ErrorCode::WriteFailed, EFBIG, "/out/Reverse-noise.gif"),
                     "cannot write /out/Reverse-noise.gif: File too large"},
        SentenceCase{"WriteFailedWithoutErrno", WithSystem(ErrorCode::WriteFailed, 0, "/t/f.png"),
                     "cannot write /t/f.png: Input/output error"},
        // PNG files and pictures
        SentenceCase{"NotPng", Caused(ErrorCode::ReadFailed, Make(ErrorCode::NotPng), "/t/a.png"),
                     "cannot read /t/a.png: not a PNG file"},
        SentenceCase{"PngTruncated", Caused(ErrorCode::ReadFailed, Make(ErrorCode::PngTruncated), "/t/a.png"),
                     "cannot read /t/a.png: the PNG file is truncated"},
        SentenceCase{
            "PngDamaged",
            Caused(ErrorCode::ReadFailed, Make(ErrorCode::PngDamaged).Detail("IDAT: CRC error"), "/t/a.png"),
            "cannot read /t/a.png: the PNG file is damaged (IDAT: CRC error)"},
        SentenceCase{"PngRefused",
                     Caused(ErrorCode::WriteFailed, Make(ErrorCode::PngRefused).Detail("Invalid image width"),
                            "/t/a.png"),
                     "cannot write /t/a.png: Invalid image width"},
        SentenceCase{"PngNoMemory", Caused(ErrorCode::WriteFailed, Make(ErrorCode::NoMemory), "/t/a.png"),
                     "cannot write /t/a.png: not enough memory"},
        SentenceCase{"EmptyPicture",
                     Caused(ErrorCode::WriteFailed, Make(ErrorCode::EmptyPicture), "/t/a.png"),
                     "cannot write /t/a.png: the picture is empty"},
        SentenceCase{"InvalidPictureSize", Make(ErrorCode::InvalidPictureSize), "invalid picture size"},
        SentenceCase{"PictureTooLarge", Make(ErrorCode::PictureTooLarge), "picture is too large"},
        // Frames the decoder keeps packed
        SentenceCase{"FrameNotStored", Make(ErrorCode::FrameNotStored), "cannot store a frame"},
        SentenceCase{"StoredFrameUnreadable", Make(ErrorCode::StoredFrameUnreadable),
                     "cannot read a stored frame"},
        SentenceCase{"StoredFrameDamaged", Make(ErrorCode::StoredFrameDamaged), "stored frame is damaged"},
        // The GIF writer
        SentenceCase{"AddEmptyPicture", Make(ErrorCode::AddEmptyPicture),
                     "cannot add an empty picture to the GIF"},
        SentenceCase{"PictureTooLargeForGif", Make(ErrorCode::PictureTooLargeForGif),
                     "the picture is too large for a GIF (at most 65535 x 65535)"},
        SentenceCase{"FrameSizeMismatch", Make(ErrorCode::FrameSizeMismatch).Values(4, 3, 3, 4),
                     "every frame must have the size of the first (4 x 3), not 3 x 4"},
        SentenceCase{"LoopWithoutFrames", Make(ErrorCode::LoopWithoutFrames),
                     "cannot add the looping extension: the GIF has no frames"},
        SentenceCase{"SaveWithoutFrames", Make(ErrorCode::SaveWithoutFrames),
                     "cannot save the GIF: it has no frames"},
        SentenceCase{"ReduceColours", Make(ErrorCode::ReduceColours), "cannot reduce colours"},
        SentenceCase{"ReduceColoursNoMemory", Caused(ErrorCode::ReduceColours, Make(ErrorCode::NoMemory)),
                     "cannot reduce colours: not enough memory"},
        SentenceCase{"ReduceColoursInvalidSettings",
                     Caused(ErrorCode::ReduceColours, Make(ErrorCode::InvalidSettings)),
                     "cannot reduce colours: invalid settings"},
        SentenceCase{"SpillCreate", WithSystem(ErrorCode::SpillCreate, EACCES, "/spill"),
                     "cannot create a spill file in /spill: Permission denied"},
        SentenceCase{"SpillWrite", WithSystem(ErrorCode::SpillWrite, ENOSPC, "/spill"),
                     "cannot write the spill file in /spill: No space left on device"},
        SentenceCase{"SpillRead", WithSystem(ErrorCode::SpillRead, EIO),
                     "cannot read back the spill file: Input/output error"},
        SentenceCase{"SpillTruncated", Make(ErrorCode::SpillTruncated),
                     "cannot read back the spill file: it is truncated"},
        // The reversal of one file
        SentenceCase{"TempFolderWrite", WithSystem(ErrorCode::TempFolderWrite, EACCES, "/tmp/"),
                     "cannot write to the temporary folder: Permission denied"},
        SentenceCase{"OutputFolderWrite", WithSystem(ErrorCode::OutputFolderWrite, ENOENT, "/out/gone"),
                     "cannot write to the output folder: No such file or directory"},
        SentenceCase{"OutputFolderIsAFile", WithSystem(ErrorCode::OutputFolderWrite, ENOTDIR, "/out/plain"),
                     "cannot write to the output folder: Not a directory"},
        SentenceCase{"OutputNameIsAFolder", WithSystem(ErrorCode::OutputFolderWrite, EISDIR, "/out"),
                     "cannot write to the output folder: Is a directory"},
        SentenceCase{"OutputNameTooLong", Make(ErrorCode::OutputNameTooLong, "/out/Reverse-long.gif"),
                     "the output name is too long"},
        SentenceCase{"NoSuchFrame", Make(ErrorCode::NoSuchFrame).Values(7), "there is no frame 7"},
        SentenceCase{"NoSuchEncoder", Make(ErrorCode::NoSuchEncoder), "no encoder for that format"},
        SentenceCase{"SixteenBitSamples", Make(ErrorCode::SixteenBitSamples), "16-bit samples are not supported"},
        SentenceCase{"WebPDamaged", Make(ErrorCode::WebPDamaged).Detail("a frame is outside the canvas"),
                     "the WebP file is damaged (a frame is outside the canvas)"},
        SentenceCase{"WebPRefused", Make(ErrorCode::WebPRefused).Detail("out of memory"),
                     "libwebp could not encode the animation (out of memory)"},
        // A full temporary folder names the system's reason.
        SentenceCase{"FrameWriteBySystem", WithSystem(ErrorCode::FrameWrite, ENOSPC, "/tmp/zintaro-ab12cd"),
                     "cannot write a frame to the temporary folder: No space left on device"},
        SentenceCase{"FrameWriteWithoutSystem", Make(ErrorCode::FrameWrite, "/tmp/zintaro-ab12cd"),
                     "cannot write a frame to the temporary folder"},
        SentenceCase{
            "FrameReadBack",
            Caused(ErrorCode::FrameReadBack,
                   Caused(ErrorCode::ReadFailed, Make(ErrorCode::NotPng), "/tmp/zintaro-ab12cd/frame.png"),
                   "/tmp/zintaro-ab12cd"),
            "cannot read a frame back from the temporary folder: cannot read "
            "/tmp/zintaro-ab12cd/frame.png: not a PNG file"},
        SentenceCase{"TimeLimitPassed", Make(ErrorCode::TimeLimitPassed).Detail("--max-time 2"),
                     "took longer than the time limit (--max-time 2)"},
        SentenceCase{"TimeLimitPassedUnnamed", Make(ErrorCode::TimeLimitPassed),
                     "took longer than the time limit"},
        SentenceCase{"OutputLimitPassed", Make(ErrorCode::OutputLimitPassed).Detail("--max-output 10M"),
                     "output larger than the limit (--max-output 10M)"},
        SentenceCase{"InputLimitPassed", Make(ErrorCode::InputLimitPassed).Detail("--max-input 1.5M"),
                     "input larger than the limit (--max-input 1.5M)"},
        SentenceCase{"MemoryLimitPassed", Make(ErrorCode::MemoryLimitPassed).Values(500),
                     "too large for the memory limit (500 MB)"},
        SentenceCase{"TempFolderTooSmall", Make(ErrorCode::TempFolderTooSmall).Values(2400, 61),
                     "needs about 2400 MB in the temporary folder, which has 61 MB free"}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that shows paths in its own way (a terminal's quoting, the
// window's visible control characters) changes the paths alone, at any depth.
TEST(ErrorTest, OwnPathWordingChangesOnlyThePaths) {
    // Angle brackets occur in none of the paths or sentences used below, so a bracket in the
    // result shows exactly where this function was applied.
    const imaging::PathWording bracketed = [](const std::filesystem::path& path) {
        return "<" + path.string() + ">";
    };
    // Both levels have a path, but the outer sentence says "the temporary folder" and does not
    // name /t. Only the inner path should come out in brackets, which shows that the caller's
    // wording is handed down to the cause.
    const Error readBack = Caused(ErrorCode::FrameReadBack,
                                  Caused(ErrorCode::ReadFailed, Make(ErrorCode::NotPng), "/t/f.png"), "/t");
    EXPECT_EQ(imaging::Describe(readBack, bracketed),
              "cannot read a frame back from the temporary folder: cannot read </t/f.png>: not a PNG file");
    // The system's reason follows the path and must stay outside the brackets.
    EXPECT_EQ(imaging::Describe(WithSystem(ErrorCode::WriteFailed, ENOSPC, "/o/a.gif"), bracketed),
              "cannot write </o/a.gif>: No space left on device");
    // With no system error set the sentence ends at the path, with no colon or reason after it;
    // the SpillCreate row of the table has EACCES and so goes on with "Permission denied".
    EXPECT_EQ(imaging::Describe(Make(ErrorCode::SpillCreate, "/s"), bracketed),
              "cannot create a spill file in </s>");
    EXPECT_EQ(imaging::Describe(Make(ErrorCode::SpillWrite, "/s"), bracketed),
              "cannot write the spill file in </s>");
    // A path the sentence does not name stays out of it.
    EXPECT_EQ(imaging::Describe(Make(ErrorCode::OutputNameTooLong, "/o/a.gif"), bracketed),
              "the output name is too long");
}

TEST(ErrorTest, SystemCauseIsFoundBehindTheCauses) {
    const Error inner = Error(ErrorCode::WriteFailed, "/t/f.png").System(ENOSPC);
    // Neither ReduceColours nor Other has a system error of its own, so looking at the outer
    // error, or just one cause deep, would find nothing. The search has to go two causes down to
    // reach ENOSPC.
    const Error outer = Error(ErrorCode::ReduceColours).Because(Error(ErrorCode::Other).Because(inner));
    // Comparing with std::errc tests the portable meaning of the error, not a raw number.
    EXPECT_EQ(imaging::SystemCause(outer), std::errc::no_space_on_device);
    // With no system error anywhere in the chain the result converts to false, so a caller can
    // test it directly.
    EXPECT_FALSE(imaging::SystemCause(Error(ErrorCode::NotGif)));
}

TEST(ErrorTest, ExceptionCarriesTheErrorApart) {
    const imaging::ImagingError thrown(Error(ErrorCode::WriteFailed, "/out/a.gif").System(ENOSPC));
    // Read through a copy, since catching by value or storing an exception copies it: the code,
    // path and system error must come along, not just the sentence.
    const imaging::ImagingError copy = thrown;
    EXPECT_EQ(copy.error().code, ErrorCode::WriteFailed);
    EXPECT_EQ(copy.error().path, "/out/a.gif");
    // The system error stays a value that can be compared, so a handler can recognise a full disk
    // without searching the text of what().
    EXPECT_EQ(copy.error().system, std::errc::no_space_on_device);
}

}  // namespace
