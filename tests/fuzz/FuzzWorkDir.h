// The folder a fuzzer writes its inputs into, one per process so parallel jobs never share one.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

inline const std::filesystem::path& FuzzWorkDir(const std::string& tag) {
    struct Dir {
        std::filesystem::path path;
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir{[&tag] {
        auto path = std::filesystem::temp_directory_path() /
                    ("zintaro-fuzz-" + tag + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }()};
    return dir.path;
}
