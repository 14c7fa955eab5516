// Writes indexed frames as palette PNG files one after another: only bands
// of rows that changed are summed again, and a file that already holds an
// earlier frame is rewritten only where it differs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "imaging/files/FrameFile.h"
#include "imaging/base/FramePicture.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/Pixel.h"

namespace imaging {

class FramePngWriter {
public:
    // Writes the indexed picture as a complete, valid palette PNG (stored
    // deflate blocks, no filtering; FramePngLayout.h) into the file.
    // changed: where the picture may differ from the one of this writer's
    // last write, whatever file that went to (the whole picture when that
    // is not known). The sums of the rows are taken from the picture where
    // it changed; a file this writer wrote before, untouched since (same
    // FrameFile, same generation), is rewritten in place where it differs
    // from the picture, any other written whole. Throws ImagingError (with
    // the system's message) when the file cannot be written, and for a
    // picture that is empty or not indexed.
    void Write(FrameFile& file, const FramePicture& picture, const FrameRect& changed);
    // The same when nothing is known of what changed.
    void Write(FrameFile& file, const FramePicture& picture);
    // The same into the file of that name.
    void Write(const std::filesystem::path& path, const FramePicture& picture);

    // Bands of rows summed again so far (the work of the writes).
    std::uint64_t BandsSummed() const { return bandsSummed_; }
    // Forgets the last picture and the files and gives back its memory.
    void Clear();

private:
    struct Band {
        std::uint32_t adler = 1;  // of the band's row bytes
        std::uint8_t head[8] = {};  // its IDAT chunk's length and type
        std::uint8_t crc[4] = {};   // and CRC
    };
    // What a file holds: the last picture but in the stale bands, where it
    // holds an earlier one.
    struct FileRecord {
        std::uint64_t identity = 0;  // of the FrameFile; 0 for none
        std::uint64_t generation = 0;
        std::uint64_t headVersion = 0;  // of the head it holds
        std::uint64_t lastUse = 0;
        std::vector<std::uint8_t> isStale;  // per band
        std::vector<std::size_t> stale;     // the bands marked, in no order

        void MarkStale(std::size_t first, std::size_t end);
        void Forget() { identity = 0; }
    };

    // A picture of another size, or after a failed write: nothing kept is of use.
    void StartOver(const FramePngLayout& layout, int width, int height);
    // The head chunks, rewritten when the size or the colours changed.
    void UpdateHead(const FramePicture& picture, const FramePngLayout& layout, bool fresh);
    // The zlib sum's chunk and the end chunk, from the bands' sums.
    void UpdateTail(const FramePngLayout& layout);
    // Brings file up to the picture, bands [firstBand, endBand) having
    // changed: in place where it holds an earlier picture of this writer,
    // whole otherwise; and keeps the records of both files.
    void WriteChangedBands(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout,
                           std::size_t firstBand, std::size_t endBand);
    void SumBand(const FramePicture& picture, const FramePngLayout& layout, std::size_t band);
    // Calls piece(data, size) for each piece of the row as the file holds it.
    template <class Piece>
    void ForEachRowPiece(const FramePicture& picture, const FramePngLayout& layout, int y, Piece&& piece) const;
    // Appends the pieces of bands [first, end) to pieces_.
    void AddBandPieces(const FramePicture& picture, const FramePngLayout& layout, std::size_t first,
                       std::size_t end);
    void WriteWhole(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout);
    void WriteStale(FrameFile& file, const FramePicture& picture, const FramePngLayout& layout,
                    FileRecord& record);
    // The file's chunks before the image data, for these colours.
    void WriteHead(int width, int height, bool fixed);

    int width_ = 0;
    int height_ = 0;
    // The bands' sums are of the last picture written.
    bool sumsValid_ = false;
    std::vector<Band> bands_;
    // Stored block headers of a row: block 0 with the row's filter byte,
    // then the later blocks; the last row's last block is the final one.
    std::vector<std::array<std::uint8_t, 6>> blockHeads_;
    std::array<std::uint8_t, 6> finalHead_{};
    std::vector<std::uint8_t> head_;
    std::uint64_t headVersion_ = 0;
    std::array<Pixel, 256> headColours_{};
    int headColourCount_ = 0;
    // The chunk of the zlib sum and the end chunk.
    std::array<std::uint8_t, FramePngLayout::kTailBytes> tail_{};
    std::array<FileRecord, 2> files_{};
    std::uint64_t writes_ = 0;
    std::vector<FrameFile::Piece> pieces_;
    std::vector<std::uint8_t> joined_;  // a small file in one piece
    std::uint64_t bandsSummed_ = 0;
};

}  // namespace imaging
