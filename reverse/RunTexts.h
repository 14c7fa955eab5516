// The fixed texts the engine shows on the progress lines and in its closing box.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/base/PathText.h"
#include "imaging/base/SourceDamage.h"

namespace reverse {

// A file of a run that could not be reversed, and why, in words a user understands.
struct FileFailure {
    std::filesystem::path path;
    std::string reason;
};

// A file of a run that was reversed as a viewer shows it, and its damage.
struct FileDamage {
    std::filesystem::path path;
    imaging::SourceDamage damage;
};

// A path as UTF-8 text, for the progress lines and boxes.
using imaging::PathText;

// A path as the window's lines and boxes show it: PathText with each control
// character (C0 and DEL) as its symbol from Unicode's Control Pictures
// (U+2400 + c, U+2421), so a name can neither break a line nor send the text
// controls. For display only: the run always opens the path itself.
std::string ShownPathText(const std::filesystem::path& path);

// "Total 12 Frames"
std::string TotalFramesText(std::uint32_t frameCount);
// "3/12Frame"
std::string FramesDoneText(std::uint32_t done, std::uint32_t frameCount);
// "Reverse Progress:2/5   /clips/wave.gif"
std::string FileProgressText(int position, int selectedTotal, const std::filesystem::path& path);
// "/clips/wave.gifdoes not exist"
std::string MissingFileText(const std::filesystem::path& path);

// How the window and the command line word a source's damage: "image 7
// ends early", "unreadable after image 3", "the file ends after image 4".
std::string DamageText(const imaging::SourceDamage& damage);

// The box that ends a run that walked the list: "Reverse Successfully",
// "Reverse Cancel", or, when files failed, the list of them with their
// reasons; then the files reversed in spite of damage, each with its damage.
std::string FinalMessage(bool cancelled, const std::vector<FileFailure>& failures,
                         const std::vector<FileDamage>& damaged = {});

}  // namespace reverse
