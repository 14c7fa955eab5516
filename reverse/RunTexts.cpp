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

std::string DamageText(const imaging::SourceDamage& damage) {
    const std::string image = "image " + std::to_string(std::uint64_t{damage.image} + 1);
    switch (damage.kind) {
        case imaging::SourceDamage::Kind::ImageEndsEarly:
            return image + " ends early";
        case imaging::SourceDamage::Kind::UnreadableAfter:
            return "unreadable after " + image;
        case imaging::SourceDamage::Kind::FileEndsEarly:
            if (damage.expected > damage.image + 1)
                return "the file ends after " + image + " of " + std::to_string(damage.expected);
            return "the file ends after " + image;
        case imaging::SourceDamage::Kind::BadChecksum:
            return image + " fails its checksum";
    }
    return image;
}

std::string FinalMessage(bool cancelled, const std::vector<FileFailure>& failures,
                         const std::vector<FileDamage>& damaged) {
    std::string text;
    if (cancelled)
        text = "Reverse Cancel";
    else if (failures.empty())
        text = "Reverse Successfully";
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
    // Their outputs exist, but lack what the damage took: the user should
    // know which ones, so a damaged file is not taken for a whole one.
    if (!damaged.empty()) text += "\nThese files are damaged; each was reversed as a viewer shows it:";
    for (const FileDamage& file : damaged) {
        text += '\n';
        text += ShownPathText(file.path);
        text += ": damaged (";
        text += DamageText(file.damage);
        text += ')';
    }
    return text;
}

}  // namespace reverse
