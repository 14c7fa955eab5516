/*
 * Writes frames to a GIF with the project's writer and reads a GIF back through two separate
 * decoders. WriteGif returns the path of the saved file, which ReadBothWays can take. Both readers
 * fill the same ComposedGif type, so a test can run one set of checks over each result.
 */
#include "WriterHarness.h"

#include "TestSupport.h"

#include <stdexcept>

#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifwrite/GifWriter.h"

namespace testsupport {

std::filesystem::path WriteGif(const std::filesystem::path& folder, const std::vector<Frame>& frames,
                               const std::string& name) {
    imaging::GifWriter writer(folder);
    for (const Frame& f : frames) writer.Add(f.picture, f.delay);
    // A count of 0 in the looping extension means repeat without end.
    writer.AddLoopExtension(0);
    const auto path = folder / name;
    writer.SaveToFile(path);
    return path;
}

ComposedGif DecodeComposedGif(const std::filesystem::path& path) {
    imaging::GifDecoder decoder(path);
    // A refused file shows here as having no image; it becomes a std::runtime_error, the type
    // ReadComposedGif throws too.
    if (!decoder.HasImage())
        throw std::runtime_error("GifDecoder refuses the file: " + decoder.ErrorReason());
    ComposedGif out;
    out.width = decoder.Width();
    out.height = decoder.Height();
    out.loopCount = decoder.LoopCount();
    const std::uint32_t count = decoder.GetFrameCount(imaging::FrameDimensionTime);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (testsupport::ErrorOf([&] { decoder.SelectActiveFrame(imaging::FrameDimensionTime, i); }))
            throw std::runtime_error("GifDecoder cannot compose frame " + std::to_string(i));
        out.frames.push_back(decoder.ActiveFrame());
        out.delays.push_back(decoder.FrameDelay(i));
    }
    return out;
}

std::vector<ReadBack> ReadBothWays(const std::filesystem::path& path) {
    std::vector<ReadBack> both;
    // The text names the reader, so a failing check can tell which of the two disagrees.
    both.push_back({"reference reader", ReadComposedGif(path)});
    both.push_back({"GifDecoder", DecodeComposedGif(path)});
    return both;
}

}  // namespace testsupport
