// Collects what the window would have handed to the shell, for the tests.
#pragma once

#include <string>
#include <vector>

#include "common/UnitCommon.h"

namespace uitest {

// Collects what would have been handed to the shell.
class ShellSpy {
public:
    ShellSpy()
        : previous_(common::SetShellOpener([this](const std::string& url) { opened.push_back(url); })) {}
    ~ShellSpy() { common::SetShellOpener(std::move(previous_)); }
    ShellSpy(const ShellSpy&) = delete;
    ShellSpy& operator=(const ShellSpy&) = delete;
    std::vector<std::string> opened;

private:
    common::ShellOpener previous_;
};

}  // namespace uitest
