// The independent reversal checker beside the project (check-reversal.py),
// run on one source and its output.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The checker needs python3 with numpy, and a C compiler with giflib for its
// reference decoder.
bool HaveReversalChecker();

struct CheckerVerdict {
    int status = -1;   // the checker's exit status as system() reports it; 0: every check held
    std::string line;  // what it printed
};

// Checks that output is source reversed, or with boomerang source played
// forwards and then back.
CheckerVerdict RunReversalChecker(const std::filesystem::path& source, const std::filesystem::path& output,
                                  bool boomerang = false);

}  // namespace testsupport
