// What the main window offers the reversal run, plus its own open dialog: the
// one place every box and dialog of the window goes through, so tests can answer them in code.
#pragma once

#include <filesystem>
#include <vector>

#include "reverse/ReverseHost.h"

namespace ui {

class WindowHost : public reverse::RunHost {
public:
    // The multi-select open dialog for GIF files; the chosen files in the
    // dialog's order, empty when it was cancelled.
    virtual std::vector<std::filesystem::path> ChooseGifFiles() = 0;
};

}  // namespace ui
