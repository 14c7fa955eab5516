// zintaro-cli run as a user runs it: a child process with its own standard
// streams, environment and working folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clitest {

// Where the built program is.
std::filesystem::path CliPath();

struct ChildOptions {
    std::string input;                       // bytes on standard input
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::filesystem::path folder;            // working folder; the test's when empty
    bool outputToTerminal = false;           // standard output is a terminal (a pseudo-terminal)
    bool errorToTerminal = false;            // standard error is a terminal, of errorColumns columns
    int errorColumns = 100;
    bool closeOutputAtOnce = false;  // the reader of standard output goes away at once
    bool keepInputOpen = false;      // standard input stays open after input, as from a writer that waits
    std::vector<std::string> wrapper;  // a program that runs the CLI (strace and its options), or none
};

struct ChildResult {
    bool exited = false;  // ended by exit, with exitCode
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, when !exited
    std::string out;
    std::string err;
    std::size_t inputTaken = 0;  // bytes of input the pipe took (read by the child, or in the pipe's buffer)
};

// A started child; reads its output while it runs.
class Child {
public:
    Child(const std::vector<std::string>& args, const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until until(err) holds, or the child ends; true when it
    // held. until is asked again at least every checkMs milliseconds, also
    // when nothing was read (for conditions outside the output).
    bool ReadErrorUntil(const std::function<bool(const std::string& err)>& until, int checkMs = 100);
    void Signal(int signal);
    // Gives the terminal on standard error a new width and tells the child
    // with SIGWINCH, as a terminal window being resized does.
    void ResizeErrorTerminal(int columns);
    // Reads everything, waits for the end.
    ChildResult Wait();
    // The same, but a child still running after guard is taken for hung:
    // killed, and nullopt.
    std::optional<ChildResult> WaitAtMost(std::chrono::milliseconds guard);

private:
    bool Pump(int timeoutMs);  // false once both outputs are closed
    ChildResult Reap();        // waits for the end of a child whose outputs are closed

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
    std::size_t written_ = 0;
    bool keepInputOpen_ = false;
    bool errorToTerminal_ = false;
    ChildResult result_;
};

// The lines of a text, sorted: files done at once finish in any order.
std::vector<std::string> SortedLines(const std::string& text);

// Runs the program to its end.
ChildResult RunCli(const std::vector<std::string>& args, const ChildOptions& options = {});

}  // namespace clitest
