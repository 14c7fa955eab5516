// The Windows side of the platform unit's console part: standard handles,
// the console's code page and control events, pipes read without waiting
// for good, and the command line taken wide and its wildcards expanded.
#include "imaging/files/PlatformConsole.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cwctype>

namespace imaging {
namespace {

DWORD StandardHandleNumber(StandardStream stream) {
    return stream == StandardStream::Input    ? STD_INPUT_HANDLE
           : stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE;
}

HANDLE Handle(Descriptor descriptor) { return reinterpret_cast<HANDLE>(descriptor); }

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Sets errno from the last error where the callers look at it.
void SetErrno() {
    switch (GetLastError()) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            errno = EPIPE;
            break;
        case ERROR_OPERATION_ABORTED:
            errno = EINTR;
            break;
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_INVALID_HANDLE:
            errno = EBADF;
            break;
        default:
            errno = EIO;
    }
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Utf8(const wchar_t* text) { return Utf8Of(std::filesystem::path(text)); }

// Whether name matches pattern ('*' any run, '?' one character), ignoring
// case as Windows names do. FindFirstFileW also matches the short 8.3
// names ("*.gif" finds "a.gifs" through "A~1.GIF"), which this sorts out.
bool Matches(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*name != L'\0') {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' ||
                   (*pattern != L'\0' && std::towlower(*pattern) == std::towlower(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    return *pattern == L'\0';
}

// Restored at exit: the console belongs to the shell that started the program.
DWORD savedErrorMode = 0;
bool errorModeSaved = false;

void RestoreConsole() {
    if (errorModeSaved) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), savedErrorMode);
}

// Set before the handler is installed; read on the system's thread for control events.
std::atomic<void (*)(int)> stopHandler{nullptr};

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (const auto handler = stopHandler.load()) handler(kInterruptSignal);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (const auto handler = stopHandler.load()) handler(kTerminateSignal);
            // The process ends when this returns: the run gets the few
            // seconds Windows allows to clean up and end by itself.
            Sleep(4500);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

Descriptor StandardDescriptor(StandardStream stream) {
    return reinterpret_cast<Descriptor>(GetStdHandle(StandardHandleNumber(stream)));
}

void PrepareStandardStreams() {
    // Bytes as they are: no CR before LF, no end at a Ctrl+Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The console draws the progress bar's control sequences instead of
    // printing them. (Text reaches it as UTF-16: WriteText.)
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (IsConsole(error) && GetConsoleMode(error, &mode)) {
        savedErrorMode = mode;
        errorModeSaved = true;
        SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    std::atexit(RestoreConsole);
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments) {
    std::vector<std::string> expanded;
    for (const std::string& argument : arguments) {
        const std::size_t lastPart = argument.find_last_of("\\/:");
        const std::size_t partStart = lastPart == std::string::npos ? 0 : lastPart + 1;
        if (argument.empty() || argument[0] == '-' ||
            argument.find_first_of("*?", partStart) == std::string::npos) {
            expanded.push_back(argument);
            continue;
        }
        const std::wstring pattern = Wide(argument);
        const std::wstring lastPattern = Wide(argument.substr(partStart));
        const std::string folder = argument.substr(0, partStart);
        std::vector<std::string> found;
        WIN32_FIND_DATAW entry{};
        const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L".." || !Matches(lastPattern.c_str(), name.c_str())) continue;
                found.push_back(folder + Utf8(name.c_str()));
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
        if (found.empty()) {
            expanded.push_back(argument);
            continue;
        }
        std::sort(found.begin(), found.end());
        expanded.insert(expanded.end(), found.begin(), found.end());
    }
    return expanded;
}

std::vector<std::string> ProgramArguments(int, char**) {
    // The narrow argv went through the ANSI code page: the wide command line
    // has every name as it is.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return ExpandWildcards(arguments);
}

unsigned ProcessorCount() {
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

bool WriteText(std::FILE* stream, std::string_view text) {
    const HANDLE console = stream == stderr   ? GetStdHandle(STD_ERROR_HANDLE)
                           : stream == stdout ? GetStdHandle(STD_OUTPUT_HANDLE)
                                              : INVALID_HANDLE_VALUE;
    if (!IsConsole(console)) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    // What the stream holds goes first, so the order stays.
    std::fflush(stream);
    const std::wstring wide = Wide(std::string(text));
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const DWORD most = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(console, wide.data() + done, most, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

bool IsTerminal(StandardStream stream) { return IsConsole(GetStdHandle(StandardHandleNumber(stream))); }

int TerminalColumns(StandardStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(StandardHandleNumber(stream)), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

Descriptor OpenPipeForReading(const std::filesystem::path& path, std::error_code& error) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrno();
        error = {errno, std::generic_category()};
        return kNoDescriptor;
    }
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        CloseHandle(handle);
        error = std::make_error_code(std::errc::invalid_argument);
        return kNoDescriptor;
    }
    error.clear();
    return reinterpret_cast<Descriptor>(handle);
}

int WaitReadable(Descriptor in, int milliseconds) {
    const HANDLE handle = Handle(in);
    switch (GetFileType(handle)) {
        case FILE_TYPE_PIPE: {
            // Pipes cannot be waited on: looked at every few milliseconds.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            for (;;) {
                DWORD available = 0;
                // A writer that went away: the read says the end. A pipe
                // that cannot be looked into (wine's of a POSIX pipe) is
                // simply read, which waits.
                if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return 1;
                if (available > 0) return 1;
                if (std::chrono::steady_clock::now() >= until) return 0;
                Sleep(5);
            }
        }
        case FILE_TYPE_CHAR:
            // A console tells when input came; another device (NUL) is read at once.
            if (IsConsole(handle))
                return WaitForSingleObject(handle, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
            return 1;
        default:
            return 1;
    }
}

long long ReadSome(Descriptor in, void* out, std::size_t size) {
    DWORD read = 0;
    const DWORD most = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!ReadFile(Handle(in), out, most, &read, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        SetErrno();
        return -1;
    }
    return read;
}

int WaitWritable(Descriptor, int) { return 1; }

long long WriteSome(Descriptor out, const void* data, std::size_t size) {
    DWORD written = 0;
    const DWORD most = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!WriteFile(Handle(out), data, most, &written, nullptr)) {
        SetErrno();
        return -1;
    }
    return written;
}

std::optional<std::filesystem::path> PathOfUnnamedFile(std::FILE*) { return std::nullopt; }

void InstallStopHandlers(void (*onStop)(int)) {
    stopHandler.store(onStop);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

// A console's size is read anew for each drawing.
void InstallResizeHandler(void (*)(int)) {}

void EndByStop(int stop) {
    std::fflush(nullptr);
    std::exit(128 + stop);
}

struct StopsHeldBack::Mask {};

StopsHeldBack::StopsHeldBack() = default;
StopsHeldBack::~StopsHeldBack() = default;

}  // namespace imaging
