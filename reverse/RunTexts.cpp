#include "RunTexts.h"

namespace reverse {

std::string ShownPathText(const std::filesystem::path& path) {
    const std::string text = PathText(path);
    std::string shown;
    shown.reserve(text.size());
    // These bytes are never part of a longer UTF-8 sequence.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            const unsigned picture = byte == 0x7F ? 0x2421 : 0x2400 + byte;
            shown += static_cast<char>(0xE0 | picture >> 12);
            shown += static_cast<char>(0x80 | (picture >> 6 & 0x3F));
            shown += static_cast<char>(0x80 | (picture & 0x3F));
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string TotalFramesText(std::uint32_t frameCount) {
    return "Total " + std::to_string(frameCount) + " Frames";
}

std::string FramesDoneText(std::uint32_t done, std::uint32_t frameCount) {
    return std::to_string(done) + "/" + std::to_string(frameCount) + "Frame";
}

std::string FileProgressText(int position, int selectedTotal, const std::filesystem::path& path) {
    return "Reverse Progress:" + std::to_string(position) + "/" + std::to_string(selectedTotal) + "   " +
           ShownPathText(path);
}

std::string MissingFileText(const std::filesystem::path& path) {
    return ShownPathText(path) + "does not exist";
}

std::string FinalMessage(bool cancelled, const std::vector<FileFailure>& failures) {
    std::string text;
    if (cancelled)
        text = "Reverse Cancel";
    else if (failures.empty())
        return "Reverse Successfully";
    else
        text = "Reverse finished, but these files could not be reversed:";
    // One line per failed file, so a user sees which outputs are missing and why.
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // the temporary a chain of operator+ on "\n" builds.
    for (const FileFailure& failure : failures) {
        text += '\n';
        text += ShownPathText(failure.path);
        text += " - ";
        text += failure.reason;
    }
    return text;
}

}  // namespace reverse
