// Writes indexed frames as palette PNG files one after another, keeping what
// it computed for the rows of the last one: only bands of rows that changed
// are summed again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "FrameFile.h"
#include "FramePicture.h"
#include "Pixel.h"

namespace imaging {

class FramePngWriter {
public:
    // Writes the indexed picture as a complete, valid palette PNG (stored
    // deflate blocks, no filtering), replacing the file. Throws ImagingError
    // (with the system's message) when the file cannot be written, and for
    // a picture that is empty or not indexed.
    void Write(FrameFile& file, const FramePicture& picture);
    // The same into the file of that name.
    void Write(const std::filesystem::path& path, const FramePicture& picture);

    // Bands of rows summed again so far (the work of the writes).
    std::uint64_t BandsSummed() const { return bandsSummed_; }
    // Forgets the last picture and gives back its memory.
    void Clear();

private:
    struct Band {
        std::uint32_t adler = 1;  // of the band's row bytes
        std::uint32_t crc = 0;    // of its IDAT chunk
    };

    int width_ = 0;
    int height_ = 0;
    int bandRows_ = 1;
    // Every row as the file holds it (filter byte, then the indices); a
    // band's bytes are one IDAT chunk's stored blocks.
    std::vector<std::uint8_t> rows_;
    std::vector<Band> bands_;
    // The file's chunks before the image data, for these colours.
    void WriteHead(int width, int height);
    std::vector<std::uint8_t> head_;
    std::array<Pixel, 256> headColours_{};
    int headColourCount_ = 0;
    std::vector<std::uint8_t> out_;  // the rest but the rows
    std::vector<FrameFile::Piece> pieces_;
    std::vector<std::uint8_t> joined_;  // a small file in one piece
    std::uint64_t bandsSummed_ = 0;
};

}  // namespace imaging
