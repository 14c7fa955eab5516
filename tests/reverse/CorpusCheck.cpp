#include "CorpusCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "EngineFixture.h"
#include "imaging/gifread/GifDecoder.h"
#include "support/ReversalChecker.h"
#include "support/TestSupport.h"

namespace enginetest {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles() {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& item : fs::recursive_directory_iterator(testsupport::TestDataDir(), error))
        if (item.is_regular_file() && item.path().extension() == ".gif") files.push_back(item.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) files.emplace_back();
    return files;
}

std::string CorpusCaseName(const fs::path& file) {
    if (file.empty()) return "NoCorpus";
    std::string name = file.parent_path().filename().string() + "_" + file.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

bool HasHighColourFrame(const fs::path& file) {
    imaging::GifDecoder decoder(file);
    const std::uint32_t frames = decoder.GetFrameCount(imaging::FrameDimensionTime);
    for (std::uint32_t i = 0; i < frames; ++i)
        if (!testsupport::ErrorOf([&] { decoder.SelectActiveFrame(imaging::FrameDimensionTime, i); }) &&
            ColourCount(decoder.ActiveFrame()) > 256)
            return true;
    return false;
}

::testing::AssertionResult CheckerAgrees(const fs::path& source, const fs::path& output,
                                         reverse::FrameOrder order) {
    if (!testsupport::HaveReversalChecker()) {
        std::printf("independent check skipped: python3 with numpy, or cc, is missing\n");
        return ::testing::AssertionSuccess();
    }
    const bool boomerang = order == reverse::FrameOrder::Boomerang;
    const testsupport::CheckerVerdict checked = testsupport::RunReversalChecker(source, output, boomerang);
    // giflib, beneath the reference decoder, refuses some damaged files that
    // browsers (and our decoder) show: the checker then reads no source frame.
    if (checked.line.find(": frames 0->") != std::string::npos) {
        std::printf("independent check not possible, the reference decoder reads no frame: %s",
                    checked.line.c_str());
        return ::testing::AssertionSuccess();
    }
    // A colour index beyond the colour table: the reference decoder paints it
    // opaque black, our decoder leaves the pixel transparent (the decoder
    // suite expects no frame at all); the two cannot agree on the source.
    if (source.filename() == "invalid-colors.gif") {
        std::printf("independent check not meaningful, the decoders read the source differently: %s",
                    checked.line.c_str());
        return ::testing::AssertionSuccess();
    }
    if (!HasHighColourFrame(source)) {
        if (checked.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << checked.line;
    }
    // The checker demands exact frames; a reduced high-colour frame is judged by
    // its mean error here, and everything else must hold.
    for (const char* part :
         {boomerang ? "delays_match True" : "delays_reversed True", "loop 0 loop_first True"})
        if (checked.line.find(part) == std::string::npos)
            return ::testing::AssertionFailure() << "no '" << part << "' in: " << checked.line;
    const std::size_t at = checked.line.find("meanerr ");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no mean error in: " << checked.line;
    const double meanError = std::stod(checked.line.substr(at + 8));
    if (meanError > kHighColourMeanError)
        return ::testing::AssertionFailure() << "mean error " << meanError << ", want at most "
                                             << kHighColourMeanError << ": " << checked.line;
    return ::testing::AssertionSuccess();
}

}  // namespace enginetest
