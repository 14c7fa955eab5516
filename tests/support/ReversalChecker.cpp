#include "ReversalChecker.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "TestSupport.h"

namespace testsupport {

bool HaveReversalChecker() {
    static const bool have = std::filesystem::exists(ToolsDir() / "check-reversal.py") &&
                             std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0 &&
                             std::system("command -v cc >/dev/null 2>&1") == 0;
    return have;
}

CheckerVerdict RunReversalChecker(const std::filesystem::path& source, const std::filesystem::path& output,
                                  bool boomerang) {
    // The checker compiles its reference decoder on first use into a fixed
    // place; tests running side by side take turns so that none runs it half written.
    static const bool haveFlock = std::system("command -v flock >/dev/null 2>&1") == 0;
    const std::string command = std::string(haveFlock ? "flock /tmp/zintaro-check-reversal.lock " : "") +
                                "/usr/bin/python3 '" + (ToolsDir() / "check-reversal.py").string() + "' '" +
                                source.string() + "' '" + output.string() + "'" +
                                (boomerang ? " --boomerang" : "") + " 2>&1";
    CheckerVerdict verdict;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return verdict;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) verdict.line += buffer.data();
    verdict.status = ::pclose(pipe.release());
    return verdict;
}

}  // namespace testsupport
