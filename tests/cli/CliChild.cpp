/*
 * Starts the command-line program through fork and execve, with pipes or pseudo-terminals as its
 * standard streams, and gathers what it writes. The constructor sets up the descriptors; Pump then
 * reads and writes in poll rounds for ReadErrorUntil, Wait and WaitAtMost. A descriptor of -1
 * means closed, and that mark decides when Pump reports the end. Reap collects the exit status and
 * clears pid_, which tells the destructor whether a child is left to kill.
 */
#include "CliChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace clitest {
namespace {

// Storing -1 makes a second call do nothing, so a number the system has since given to another
// file is not closed by mistake.
void ClosePipe(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pseudo-terminal: the child's end and ours (which reads what it writes).
struct Terminal {
    int ours = -1;
    int theirs = -1;
};

Terminal OpenTerminal(int columns) {
    Terminal terminal;
    terminal.ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.ours < 0 || ::grantpt(terminal.ours) != 0 || ::unlockpt(terminal.ours) != 0)
        throw std::runtime_error("no pseudo-terminal");
    terminal.theirs = ::open(::ptsname(terminal.ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.theirs < 0) throw std::runtime_error("no pseudo-terminal");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(terminal.theirs, TIOCSWINSZ, &size);
    return terminal;
}

}  // namespace

std::filesystem::path CliPath() { return ZINTARO_CLI_PATH; }

Child::Child(const std::vector<std::string>& args, const ChildOptions& options)
    : input_(options.input), keepInputOpen_(options.keepInputOpen), errorToTerminal_(options.errorToTerminal) {
    // A child that ends without reading all its input must not take the test down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of the program, while the copies dup2 makes lose the flag
    // and stay open. If the program inherited in[1], it would hold its own input open and never
    // see its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    Terminal outTerminal;
    Terminal errTerminal;
    if (options.outputToTerminal) outTerminal = OpenTerminal(80);
    if (options.errorToTerminal) errTerminal = OpenTerminal(options.errorColumns);
    // Everything the child needs is made before the fork: it only calls
    // what is safe between fork and exec.
    std::vector<std::string> argv = options.wrapper;
    // A wrapper comes first and takes the CLI's path as an argument. execve searches no PATH, so
    // the wrapper's first string has to be a path itself.
    argv.push_back(CliPath().string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs;
    for (std::string& arg : argv) rawArgs.push_back(arg.data());
    rawArgs.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An inherited entry is dropped when options.env sets the same name: for LANG=C the part
        // compared is LANG.
        if (options.env.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
    }
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
    std::vector<char*> rawEnv;
    for (std::string& entry : env) rawEnv.push_back(entry.data());
    rawEnv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(options.outputToTerminal ? outTerminal.theirs : out[1], STDOUT_FILENO);
        ::dup2(options.errorToTerminal ? errTerminal.theirs : err[1], STDERR_FILENO);
        // Exit code 127 reports a failed chdir as well as a failed execve; _exit skips the exit
        // handlers and buffers copied from the test process.
        if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ::_exit(127);
        // The test runner may ignore or block these; the program must start as from a shell.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(rawArgs[0], rawArgs.data(), rawEnv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // What the terminals show is read as if it came through the pipes.
    if (options.outputToTerminal) {
        ::close(outTerminal.theirs);
        ClosePipe(out_);
        out_ = outTerminal.ours;
    }
    if (options.errorToTerminal) {
        ::close(errTerminal.theirs);
        ClosePipe(err_);
        err_ = errTerminal.ours;
    }
    if (options.closeOutputAtOnce) ClosePipe(out_);
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    if (input_.empty() && !keepInputOpen_) ClosePipe(in_);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ClosePipe(in_);
    ClosePipe(out_);
    ClosePipe(err_);
}

// Does one round of poll, with at most one read or write per stream. A timeout also returns true,
// since the child may just be quiet; callers loop until false.
bool Child::Pump(int timeoutMs) {
    pollfd fds[3];
    int count = 0;
    int* owners[3];
    for (int* fd : {&out_, &err_}) {
        if (*fd < 0) continue;
        fds[count] = {*fd, POLLIN, 0};
        owners[count++] = fd;
    }
    // A pipe with room counts as ready for writing, so in_ is polled only while input remains;
    // otherwise poll would return at once each time.
    if (in_ >= 0 && written_ < input_.size()) {
        fds[count] = {in_, POLLOUT, 0};
        owners[count++] = &in_;
    }
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(fds, static_cast<nfds_t>(count), timeoutMs) <= 0) return true;
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        int& fd = *owners[i];
        if (&fd == &in_) {
            const ssize_t n = ::write(in_, input_.data() + written_, input_.size() - written_);
            if (n > 0) written_ += static_cast<std::size_t>(n);
            // A child that stopped reading (EPIPE) takes no more.
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                ClosePipe(in_);
                continue;
            }
            if (written_ == input_.size() && !keepInputOpen_) ClosePipe(in_);
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            (&fd == &out_ ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A pseudo-terminal reports EIO once the child's end is closed.
            ClosePipe(fd);
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool Child::ReadErrorUntil(const std::function<bool(const std::string& err)>& until, int checkMs) {
    while (!until(result_.err))
        if (!Pump(checkMs)) return until(result_.err);
    return true;
}

void Child::Signal(int signal) { ::kill(pid_, signal); }

// Opened with O_NOCTTY, the terminal controls no session of the test, so SIGWINCH is sent by hand
// after the size change.
void Child::ResizeErrorTerminal(int columns) {
    if (!errorToTerminal_ || err_ < 0) throw std::runtime_error("standard error is no terminal");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(err_, TIOCSWINSZ, &size);
    Signal(SIGWINCH);
}

ChildResult Child::Wait() {
    while (Pump(1000)) {
    }
    return Reap();
}

// The time is checked after each round, so a child may outlive guard by about 100 milliseconds.
// The kill comes before Reap because waitpid would block on a running child.
std::optional<ChildResult> Child::WaitAtMost(std::chrono::milliseconds guard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    while (Pump(100)) {
        if (std::chrono::steady_clock::now() < giveUp) continue;
        ::kill(pid_, SIGKILL);
        Reap();
        return std::nullopt;
    }
    return Reap();
}

ChildResult Child::Reap() {
    // An input kept open is closed first: a child waiting for its end could not finish, and
    // waitpid would wait with it.
    ClosePipe(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The system may give the number to another process once the child is reaped, so the
    // destructor must not signal it.
    pid_ = -1;
    result_.exited = WIFEXITED(status);
    // A child ended by SIGKILL gives exited false, exitCode -1 and signal 9.
    result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Whatever the pipe's buffer held when the child ended was never read.
    result_.inputTaken = written_;
    return result_;
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    // Text after the last newline is left out: "b\na\nc" gives a and b.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

ChildResult RunCli(const std::vector<std::string>& args, const ChildOptions& options) {
    Child child(args, options);
    return child.Wait();
}

}  // namespace clitest
