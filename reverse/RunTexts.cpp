#include "RunTexts.h"

namespace reverse {

std::string TotalFramesText(std::uint32_t frameCount) {
    return "Total " + std::to_string(frameCount) + " Frames";
}

std::string FramesDoneText(std::uint32_t done, std::uint32_t frameCount) {
    return std::to_string(done) + "/" + std::to_string(frameCount) + "Frame";
}

std::string FileProgressText(int position, int selectedTotal, const std::filesystem::path& path) {
    return "Reverse Progress:" + std::to_string(position) + "/" + std::to_string(selectedTotal) + "   " +
           PathText(path);
}

std::string MissingFileText(const std::filesystem::path& path) { return PathText(path) + "does not exist"; }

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
        text += PathText(failure.path);
        text += " - ";
        text += failure.reason;
    }
    return text;
}

}  // namespace reverse
