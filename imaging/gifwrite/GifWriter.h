// The GIF writer: collects pictures as frames and writes one animated GIF89a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/FramePicture.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/Pixel.h"

namespace imaging {

// The writer's form of a pixel: 0 when transparent (alpha 0); any other
// alpha counts as opaque, GIF has nothing in between.
inline Pixel GifWriterForm(Pixel p) { return (p & kAlphaMask) != 0 ? (p | kAlphaMask) : 0; }

class GifWriter {
public:
    // spillFolder: where compressed frames go once they outgrow memory
    // (empty: the system's temporary folder).
    explicit GifWriter(std::filesystem::path spillFolder = {});
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    // Appends a frame made from the picture, shown for delay hundredths of a
    // second (clamped to 0..65535). Every picture must have the size of the
    // first. Alpha 0 is transparent; any other alpha is drawn opaque (GIF has
    // nothing in between). A picture with at most 256 colours where it changed
    // is stored exactly. Throws ImagingError.
    void Add(const Bitmap& picture, int delay);
    // The same for a frame in either form. changed: outside it the picture
    // equals the one added before (the whole picture when that is not
    // known; the first frame is always taken whole). Work follows changed,
    // not the picture's size.
    void Add(const FramePicture& picture, int delay, FrameRect changed);
    // Off unless set: the second Add takes frames of a small changed area
    // on a thread of the writer's own (while the process has a helper
    // thread to spare), copying the area, and returns at once, so the
    // caller makes its next picture meanwhile. The bytes written are the
    // same either way. A failure of such a frame is thrown by the call
    // after it (the next Add, AddLoopExtension or a save); a stop is seen
    // while that call waits for it, as for the second thread's frames.
    void SetFramesAhead(bool ahead);
    std::size_t FrameCount() const;
    // Colours in the order the header's table should list them where it can
    // (the source's own table: frames that use few of its colours then need
    // short codes). Only a hint, taken before the first frame; the pictures
    // are stored the same either way.
    void PreferColourOrder(std::vector<Pixel> colours);
    // Pixels of added pictures looked at so far.
    std::uint64_t PixelsTaken() const;
    // Encodings of small frames made so far to keep the smallest of the
    // ways to store each (one to three a frame).
    std::uint64_t SmallFrameEncodings() const;
    // Frames taken on the writer's own thread so far (SetFramesAhead).
    std::uint64_t FramesTakenAhead() const;
    // Small frames taken on the caller's thread (SetFramesAhead) whose ways
    // to store them were then encoded on the writer's own thread.
    std::uint64_t SmallFramesEncodedAhead() const;

    // Looked at on the caller's thread during the long steps of Add and of
    // a save: while a frame before is still being compressed on the second
    // thread (about every kProgressInterval) and while a frame is
    // compressed here (every few thousand codes). Returning false abandons
    // the file: that call throws ImagingError(Cancelled), and so does every
    // later Add or save. Empty (the default): never stopped.
    void SetKeepGoing(std::function<bool()> keepGoing);

    // Attaches the "NETSCAPE2.0" looping extension to the first frame.
    // Throws ImagingError when there is no frame.
    void AddLoopExtension(std::uint16_t loops);

    // Writes the whole file. Throws ImagingError (with the system's message)
    // when there is no frame or when writing fails.
    void SaveToFile(const std::filesystem::path& path);
    // The same into an open stream, which is flushed but stays open (the
    // caller decides where the file appears); messages name the file shownAs.
    void SaveToStream(std::FILE* file, const std::filesystem::path& shownAs);

    // Encoded frames stay in memory up to this many bytes (16 MiB unless
    // set), the rest goes to a private file in the spill folder.
    void SetMemoryLimit(std::size_t bytes);
    // Bytes of encoded frames moved to the spill file so far.
    std::size_t SpilledBytes() const;
    // Bytes of the file encoded so far, without waiting for a frame still
    // being encoded on the second thread; after a save, the saved file's size.
    // Lets a caller watch the output grow while frames are added.
    std::uint64_t EncodedBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace imaging
