// Decides how one frame rectangle is stored: exact colours or a reduced
// palette, unchanged pixels transparent or drawn, the header's table or a local
// one; and writes the frame's records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/FrameRect.h"
#include "imaging/gifwrite/GifLzwEncoder.h"
#include "imaging/gifwrite/GifReducer.h"

namespace imaging {

// The colour table in the file's header: the first frame's colours, and
// later frames' colours while there is room. Frames drawn in part (reduced)
// keep theirs in tables of their own; when the first frame is one, the
// header's table starts empty.
struct GlobalColourTable {
    bool present = false;  // the first frame has been encoded
    ColourIndex colours;  // table order; the value 0 marks the transparent entry
    std::vector<Pixel> preferred;  // the order to follow where it can when the table is made
};

// One frame decided and indexed, ready to be written: everything its records
// need. Turning it into bytes (mostly LZW) needs nothing else, so it can
// happen on another thread.
struct FrameJob {
    FrameRect rect;
    int disposal = 0;
    int delay = 0;
    int transparent = -1;               // table position of the transparent entry; -1: none
    int codeBits = 1;                   // bits the palette indices need
    bool localTable = false;            // a local table of 1 << codeBits entries follows the descriptor
    std::vector<std::uint8_t> table;    // the local table's entries, RGB
    std::vector<std::uint8_t> indices;  // one per pixel of rect, row by row
    // When not empty: per pixel, another index that shows the same (the
    // transparent one or the pixel's own colour where the canvas already
    // shows it); the encoder may take either.
    std::vector<std::uint8_t> orIndices;
    std::vector<std::uint8_t> record;   // when not empty: the frame's finished bytes
};

// Appends the frame's graphic control extension, image descriptor, local
// colour table (when it has one) and image data.
void WriteFrame(const FrameJob& job, GifLzwEncoder& lzw, std::vector<std::uint8_t>& out);

// One frame's pictures as the encoder reads them. They are canvasWidth wide
// and hold colours (T is Pixel; colourOf unused) or numbers standing for the
// colours of colourOf (T is std::uint8_t; entry 0 transparent). 0 is a
// transparent pixel, anything else opaque. picture is what must be seen after
// the frame, base what is seen before it; pixels equal in both may be left
// transparent. fresh (canvasWidth wide, may be null: everywhere) is non-zero
// where the source changed the pixel since the frame before. rect: the
// frame's rectangle on the canvas.
template <class T>
struct FrameInput {
    const T* picture = nullptr;
    const T* base = nullptr;
    const Pixel* colourOf = nullptr;
    const std::uint8_t* fresh = nullptr;
    int canvasWidth = 0;
    FrameRect rect;
};

// The ways of storing one small frame, made ready by
// GifFrameEncoder::PrepareSmallWays to be encoded, and the smallest kept, by
// KeepSmallestWay: unchanged pixels transparent, drawn as they are, and
// either pixel by pixel.
struct SmallFrameWays {
    FrameJob ways[3];
    // What the ways other than either need beside its indices.
    int clearChanged = 0;     // the cleared way's transparent entry
    int highestChanged = 0;   // and the highest entry it draws with
    int asIsTransparent = -1;  // the same for the way drawn as it is
    int highestAll = 0;
};

class GifFrameEncoder {
public:
    // Chooses how to store the frame and fills job. Without a global table
    // yet, this frame's colours become it. Returns false when the pixels to
    // change held more than one table's colours and the frame shows the
    // picture only in part (see GifReducer and PaintShown). The buffers job
    // held before are reused.
    template <class T>
    bool Encode(const FrameInput<T>& frame, int disposal, int delay, GlobalColourTable& global, FrameJob& job);

    // For a small frame of bytes whose colours are all in the header's
    // table, with an entry free for transparency: makes the ways Encode
    // may try in ways (the header's table stays as it is whichever is
    // kept; the either way whole, the others from it in KeepSmallestWay,
    // once it is known whether they are tried) and returns true; false, with nothing made, for any other
    // frame (Encode takes it). Touches only the pictures and this
    // encoder's look-ups of the table, none of what KeepSmallestWay does:
    // frames before may still be encoded on another thread meanwhile, as
    // long as nothing else of this encoder is used there.
    bool PrepareSmallWays(const FrameInput<std::uint8_t>& frame, int disposal, int delay,
                          const GlobalColourTable& global, SmallFrameWays& ways);
    // Encodes the ways Encode would have tried for that frame (which
    // depends on the small frames before, taken in order) and leaves the
    // smallest, its record made, in ways.ways[0]. The same job as Encode
    // would make.
    void KeepSmallestWay(SmallFrameWays& ways);

    // Looked at on the caller's thread while a frame is reduced or written
    // loosely (see GifReducer::SetKeepGoing, GifLzwEncoder::SetKeepGoing).
    void SetKeepGoing(const std::function<bool()>& keepGoing) {
        lzw_.SetKeepGoing(keepGoing);
        reducer_.SetKeepGoing(keepGoing);
    }

    // Encodings of small frames made so far to keep the smallest way (one
    // to three a frame).
    std::uint64_t WaysEncoded() const { return waysEncoded_; }
    // Of those frames, the ones whose ways were made straight in the
    // header's table's positions (see EncodeSmallestInTable).
    std::uint64_t SmallFramesInTable() const { return smallInTable_; }

    // After a frame drawn in part: draws what it shows onto base.
    static void PaintShown(const FrameJob& job, const GlobalColourTable& global, Pixel* base,
                           int canvasWidth);

private:
    struct Layout {
        FrameRect rect;
        int disposal = 0;
        int delay = 0;
    };

    // Fills job from the frame's symbols; indices moves into the job. With
    // global, map gives each symbol's entry there (found by colour when null).
    static void Prepare(const Layout& layout, const ColourIndex& colours, std::vector<std::uint8_t>& indices,
                        const GlobalColourTable* global, FrameJob& job,
                        const std::array<std::uint8_t, 256>* map = nullptr);
    // Fills job with the frame drawn either way pixel by pixel, from the
    // cleared and drawn-as-is classifications; false when transparency does
    // not fit beside the drawn-as-is colours.
    bool PrepareEither(const Layout& layout, GlobalColourTable& global, FrameJob& job);
    // The same with the frame's colours in global when they fit there (added
    // to it), in a local table otherwise; alsoIndices, when given, is moved to
    // the same table positions as indices.
    static void PrepareWithTable(const Layout& layout, const ColourIndex& colours,
                                 std::vector<std::uint8_t>& indices, GlobalColourTable& global, FrameJob& job,
                                 std::vector<std::uint8_t>* alsoIndices = nullptr);
    // The ways to store a frame, each filling job; Encode chooses among them.
    // The first frame, when its colours fit one table: they make the
    // header's table.
    void EncodeFirst(const Layout& layout, GlobalColourTable& global, FrameJob& job);
    // A frame whose pixels to change take more colours than one table: what
    // the reducer draws, in a table of its own, written loosely.
    template <class T>
    bool EncodeReduced(const FrameInput<T>& frame, const Layout& layout, GlobalColourTable& global,
                       FrameJob& job);
    // A small frame: every way that won lately encoded, the smallest kept.
    void EncodeSmallest(const Layout& layout, GlobalColourTable& global, FrameJob& job);
    // Which ways EncodeSmallest tries for the next small frame.
    void WaysToTry(bool (&tried)[3]);
    // Encodes each tried way and keeps the smallest in job (ways[0]); ways
    // holds each way's job, globals (when given) each way's header table,
    // which then replaces global.
    void KeepSmallest(const bool (&tried)[3], FrameJob* const (&ways)[3], GlobalColourTable* global,
                      GlobalColourTable* globals, FrameJob& job);
    // The same as EncodeSmallest for a small frame of bytes whose colours
    // are all in the header's table, with an entry free for transparency:
    // each way's indices made in the table's positions straight from the
    // pictures, none of the classifications and tables in between (the
    // header's table stays as it is whichever way is kept). False, with
    // nothing done, for any other frame.
    bool EncodeSmallestInTable(const FrameInput<std::uint8_t>& frame, const Layout& layout,
                               GlobalColourTable& global, FrameJob& job);
    // What EncodeSmallestInTable finds of such a frame: the entry each way
    // leaves transparent and the highest entry it draws with.
    struct InTableFrame {
        int clearChanged = 0;  // the cleared way's transparent entry
        int clearAll = 0;      // the others'
        int highestChanged = 0;
        int highestAll = 0;
        bool showsTransparent = false;  // the picture has transparent pixels
    };
    // False, with only the look-ups of the table made, when the frame is not
    // such a frame.
    bool FindInTable(const FrameInput<std::uint8_t>& frame, const GlobalColourTable& global, InTableFrame& found);
    // Makes the indices of each tried way in its job (ways: cleared, as is,
    // either).
    void MakeInTable(const FrameInput<std::uint8_t>& frame, const Layout& layout, const InTableFrame& found,
                     const bool (&tried)[3], FrameJob* const (&ways)[3]);
    // Unchanged pixels drawn as they are (the classification in altColours_).
    void EncodeAsIs(const Layout& layout, bool fits, GlobalColourTable& global, FrameJob& job);
    // Unchanged pixels transparent (the classification in colours_), in the
    // header's table where it takes them; tryAsIs: when it does not, drawing
    // them as they are may, and the smaller of the two is kept.
    template <class T>
    void EncodeCleared(const FrameInput<T>& frame, const Layout& layout, bool tryAsIs, GlobalColourTable& global,
                       FrameJob& job);
    // Classifies the frame with unchanged pixels drawn as they are into
    // altColours_ and altIndices_; false when they take more than one table.
    template <class T>
    bool ClassifyAsIs(const FrameInput<T>& frame);
    // Fills colours_ and indices_ with what the reducer draws of the rectangle.
    // Returns the squared error of what it drew.
    template <class T>
    std::uint64_t Reduce(const FrameInput<T>& frame);
    // Writes the record of a frame drawn in part (job's pixels, wantPixels_
    // and shownPixels_ from Reduce, error what Reduce returned): a pixel
    // shown exactly may take another index that shows the same, others one a
    // little farther from their colour than the reducer's choice, where that
    // makes longer LZW strings. indices then holds the indices written.
    void WriteLoose(const GlobalColourTable& global, std::uint64_t error, FrameJob& job);
    // The colour each index of job's table stands for (0 past its entries).
    static std::array<Pixel, 256> IndexColours(const FrameJob& job, const GlobalColourTable& global);

    ColourIndex colours_;
    ColourIndex altColours_;
    std::vector<std::uint8_t> indices_;
    std::vector<std::uint8_t> altIndices_;
    // The drawn-as-is classification made beside the cleared one
    // (asIsReady_, whether it fits: asIsFits_), and whether the frame asked
    // for it, so the next is made the same way.
    bool asIsReady_ = false;
    bool asIsFits_ = false;
    bool asIsWanted_ = false;
    std::vector<std::uint8_t> eitherIndices_;
    std::vector<std::uint8_t> eitherOr_;
    FrameJob altJob_;
    FrameJob eitherJob_;
    ColourIndex eitherColours_;
    std::vector<Pixel> wantPixels_;
    std::vector<Pixel> shownPixels_;
    std::vector<std::uint8_t> freshPixels_;
    GifLzwEncoder lzw_;
    GifReducer reducer_;
    // The ways of a small frame: which won last (counted in small frames),
    // and each way's header table while it is tried.
    static constexpr int kCleared = 0;
    static constexpr int kAsIs = 1;
    static constexpr int kEither = 2;
    static constexpr int kWays = 3;
    std::uint64_t smallFrames_ = 0;
    std::uint64_t waysEncoded_ = 0;
    std::uint64_t lastWin_[kWays] = {0, 0, 0};
    GlobalColourTable wayGlobals_[kWays];
    // EncodeSmallestInTable's header-table position of each byte's colour
    // (-1: not looked up yet); checked against the table before it is used.
    std::array<std::int16_t, 256> inTable_;
    bool inTableMade_ = false;
    std::uint64_t smallInTable_ = 0;
};

// Table entries for a colour count: the smallest power of two from 2 up.
int TableSize(int colours);
// Appends the table's entries (the transparent entry written black).
void AppendColourTable(const ColourIndex& colours, int size, std::vector<std::uint8_t>& out);

}  // namespace imaging
