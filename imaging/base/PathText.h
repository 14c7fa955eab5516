// A path as UTF-8 text for messages, progress lines and boxes: the one
// conversion every layer without Qt uses.
#pragma once

#include <filesystem>
#include <string>

namespace imaging {

inline std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace imaging
