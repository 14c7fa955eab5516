// The Windows side of the platform unit. Every name reaches the system as
// UTF-16, absolute names past MAX_PATH in the \\?\ form. A file is created
// with CREATE_NEW in one step and opened sharing the right to delete, so
// that it can be renamed and removed while open as on POSIX; a file is never
// opened through a reparse point (a link or junction) where the POSIX side
// says O_NOFOLLOW. Windows has no unnamed files: CreateUnnamedFile fails and
// callers use a named file. Locks are LockFileEx's.
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/TempFiles.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

namespace imaging {
namespace {

std::atomic<bool> unnamedFilesAllowed{true};

// The errno value closest to a Windows error, for callers that read errno.
int ErrnoOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOTSUP;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        default:
            return EIO;
    }
}

// The last Windows error as errno and as an error code of errno's kind, so
// that callers compare with std::errc as they do on POSIX.
std::error_code LastError() {
    const int number = ErrnoOf(GetLastError());
    errno = number;
    return {number, std::generic_category()};
}

// The name as the system takes it: absolute names that MAX_PATH would cut
// get the \\?\ form (\\?\UNC\ for a share), which takes 32767 characters.
// That form is taken literally, so it is made of the normalised absolute
// name. Short names, and names already in a device form, go as they are.
std::wstring SystemName(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.size() < MAX_PATH - 12 || given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0)
        return given;
    std::error_code error;
    std::wstring full = std::filesystem::absolute(path, error).lexically_normal().native();
    if (error) return given;
    std::replace(full.begin(), full.end(), L'/', L'\\');
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE Handle(Descriptor descriptor) { return reinterpret_cast<HANDLE>(descriptor); }
Descriptor DescriptorOf(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoDescriptor : reinterpret_cast<Descriptor>(handle);
}

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using HandlePtr = std::unique_ptr<void, HandleCloser>;

HandlePtr Held(HANDLE handle) { return HandlePtr(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens path; never through a reparse point unless follow is set.
HANDLE Open(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
            bool follow = false) {
    return CreateFileW(SystemName(path).c_str(), access, share, nullptr, disposition,
                       flags | FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

bool Facts(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileInformationByHandle(handle, &info) != 0;
}

bool IsFolder(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsLink(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsRegular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
    return GetFileType(handle) == FILE_TYPE_DISK && !IsFolder(info) && !IsLink(info);
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Wraps a handle in a stream; on failure the handle is closed.
FilePtr Stream(HANDLE handle, bool readOnly, std::error_code& error) {
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (readOnly ? _O_RDONLY : _O_RDWR));
    if (fd < 0) {
        error = std::make_error_code(std::errc::too_many_files_open);
        CloseHandle(handle);
        return nullptr;
    }
    FilePtr file(_fdopen(fd, readOnly ? "rb" : "w+b"));
    if (!file) {
        error = std::error_code(errno != 0 ? errno : EMFILE, std::generic_category());
        _close(fd);
        return nullptr;
    }
    error.clear();
    return file;
}

HANDLE HandleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// A SID of this process's token, or empty: its user (TokenUser), or the
// owner it gives what it makes (TokenOwner: the Administrators group for an
// elevated administrator).
std::vector<unsigned char> TokenSid(TOKEN_INFORMATION_CLASS which) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const HandlePtr heldToken(token);
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, which, buffer.data(), size, &size)) return {};
    const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<unsigned char> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

std::vector<unsigned char> UserSid() { return TokenSid(TokenUser); }

// True when the open file or folder is this process's user's: owned by the
// user, or by the owner this process gives what it makes.
bool OwnedByUser(HANDLE handle) {
    static const std::vector<unsigned char> user = UserSid();
    static const std::vector<unsigned char> maker = TokenSid(TokenOwner);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const auto is = [owner](const std::vector<unsigned char>& sid) {
        return owner != nullptr && !sid.empty() && EqualSid(owner, const_cast<unsigned char*>(sid.data()));
    };
    const bool own = is(user) || is(maker);
    LocalFree(descriptor);
    return own;
}

bool LockWhole(HANDLE handle) {
    OVERLAPPED at{};
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &at) != 0;
}

// Opens the regular file at path for reading, never through a link; null when it is no such file.
HANDLE OpenRegular(const std::filesystem::path& path) {
    HANDLE handle = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Facts(handle, info) || !IsRegular(handle, info)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

FilePtr LockedStream(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!LockWhole(handle)) {
        CloseHandle(handle);
        return nullptr;
    }
    std::error_code error;
    return Stream(handle, true, error);
}

}  // namespace

std::string Utf8Of(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                            nullptr, nullptr);
    return text;
}

std::optional<NameFacts> LookAt(const std::filesystem::path& path, bool follow, std::error_code& error) {
    // No access asked for: the facts of a file another program holds
    // without sharing are still there to read.
    const HandlePtr handle = Held(Open(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0, follow));
    if (!handle) {
        // A name no file can have ("*.gif" that matched nothing) names nothing.
        error = GetLastError() == ERROR_INVALID_NAME
                    ? std::make_error_code(std::errc::no_such_file_or_directory)
                    : LastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(handle.get());
    NameFacts facts;
    if (type == FILE_TYPE_DISK) {
        if (!Facts(handle.get(), info)) {
            error = LastError();
            return std::nullopt;
        }
        facts.identity = IdentityOf(info);
        facts.kind = IsLink(info) ? FileKind::Other : IsFolder(info) ? FileKind::Folder : FileKind::Regular;
    } else {
        facts.kind = type == FILE_TYPE_PIPE ? FileKind::Pipe : FileKind::Other;
    }
    error.clear();
    return facts;
}

std::filesystem::path SystemTempFolder() {
    // At most MAX_PATH + 1 characters and a trailing backslash, which goes.
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD size = GetTempPathW(MAX_PATH + 2, buffer);
    if (size == 0 || size > MAX_PATH + 1) return std::filesystem::path(L".");
    std::wstring folder(buffer, size);
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return std::filesystem::path(folder);
}

bool AllowUnnamedFiles(bool allow) { return unnamedFilesAllowed.exchange(allow); }

unsigned PermissionsFor(FileAccess access) { return access == FileAccess::Private ? 0600 : 0666; }

FilePtr CreateNewFile(const std::filesystem::path& path, FileAccess access, std::error_code& error) {
    return CreateNewFile(path, PermissionsFor(access), error);
}

FilePtr CreateUnnamedFile(const std::filesystem::path& folder, FileAccess access, std::error_code& error) {
    return CreateUnnamedFile(folder, PermissionsFor(access), error);
}

FilePtr CreateNewFile(const std::filesystem::path& path, unsigned permissions, std::error_code& error) {
    // CREATE_NEW fails on any existing name, a link included, without
    // opening it. A file asked for without write permission is read-only.
    const DWORD attributes = (permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const HANDLE handle = CreateFileW(SystemName(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, CREATE_NEW, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = LastError();
        // Windows says a path is not found where a file stands for a folder
        // in it; POSIX says ENOTDIR, and so does this.
        if (error == std::errc::no_such_file_or_directory) {
            const std::optional<NameFacts> folder =
                LookAt(path.parent_path().empty() ? "." : path.parent_path(), true);
            if (folder && folder->kind != FileKind::Folder)
                error = std::make_error_code(std::errc::not_a_directory);
        }
        return nullptr;
    }
    FilePtr file = Stream(handle, false, error);
    if (!file) DeleteFileW(SystemName(path).c_str());
    return file;
}

namespace {

// Access rights for a new folder only its owner may enter, as 0700 is: this
// user may do all, the folder and what is made in it, and nothing is
// inherited from the folder it is in (which may be shared, as C:\Temp is).
class OwnerOnlyRights {
public:
    OwnerOnlyRights() {
        if (user_.empty()) return;
        const PSID sid = user_.data();
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                   FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }
    // Null when no such rights could be made: the folder's own then apply.
    SECURITY_ATTRIBUTES* Get() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_ = UserSid();
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace

bool CreateNewFolder(const std::filesystem::path& path, std::error_code& error) {
    OwnerOnlyRights rights;
    if (!CreateDirectoryW(SystemName(path).c_str(), rights.Get())) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

FilePtr CreateUnnamedFile(const std::filesystem::path&, unsigned, std::error_code& error) {
    error = std::make_error_code(std::errc::not_supported);
    return nullptr;
}

bool LinkUnnamedFile(std::FILE*, const std::filesystem::path&, std::error_code& error) {
    error = std::make_error_code(std::errc::not_supported);
    return false;
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::error_code& error) {
    const std::wstring source = SystemName(from);
    const std::wstring target = SystemName(to);
    const DWORD hidden = GetFileAttributesW(source.c_str());
    if (hidden != INVALID_FILE_ATTRIBUTES && (hidden & FILE_ATTRIBUTE_HIDDEN) != 0)
        SetFileAttributesW(source.c_str(), hidden & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    std::error_code ignored;
    const std::optional<NameFacts> replaced = LookAt(to, false, ignored);
    if (replaced && replaced->kind == FileKind::Folder) {
        // As rename says it; Windows only says access is denied.
        error = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    bool moved = false;
    if (replaced && replaced->kind == FileKind::Regular) {
        // The replaced file's attributes and access rights pass to the new
        // one; the attributes once more where ReplaceFileW left them out
        // (wine's does).
        // A read-only file is replaced too, as rename replaces it, and
        // stays read-only.
        const DWORD kept = GetFileAttributesW(target.c_str());
        const bool readOnly = kept != INVALID_FILE_ATTRIBUTES && (kept & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly) SetFileAttributesW(target.c_str(), kept & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        moved = ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr) != 0;
        const DWORD why = GetLastError();
        if ((moved || readOnly) && kept != INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesW(target.c_str()) != kept)
            SetFileAttributesW(target.c_str(), kept);
        SetLastError(why);
    } else {
        moved = MoveFileExW(source.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!moved) {
        error = LastError();
        if (hidden != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(source.c_str(), hidden);
        return false;
    }
    error.clear();
    return true;
}

void MarkHidden(const std::filesystem::path& path) {
    const std::wstring name = SystemName(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
}

std::optional<unsigned> RegularFilePermissions(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(SystemName(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return std::nullopt;
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
}

// Access rights are the folder's to give (a replaced file passes its own on
// through ReplaceFileW): nothing to do.
bool SetFilePermissions(std::FILE*, unsigned, std::error_code& error) {
    error.clear();
    return true;
}

bool SyncFile(std::FILE* file, std::error_code& error) {
    if (std::fflush(file) != 0 || !FlushFileBuffers(HandleOf(file))) {
        error = LastError();
        return false;
    }
    error.clear();
    return true;
}

std::error_code WhyNotWritableFolder(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(SystemName(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::string ProgramName() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) return "zintaro";
        if (size < name.size()) {
            name.resize(size);
            break;
        }
        name.resize(name.size() * 2);
    }
    // As the POSIX side names it: without the folder and without ".exe".
    return Utf8Of(std::filesystem::path(name).stem());
}

std::size_t MaxNameLength(const std::filesystem::path& folder) {
    // Asked of the folder's own volume, through a handle: no drive letter
    // (or none of this path's) needs to be read.
    const HandlePtr held(Held(Open(folder, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0, true)));
    DWORD longest = 0;
    if (!held ||
        !GetVolumeInformationByHandleW(held.get(), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) ||
        longest == 0)
        return 255;
    return longest;
}

bool TryLockFile(std::FILE* file) { return LockWhole(HandleOf(file)); }

FilePtr OpenLocked(const std::filesystem::path& path) { return LockedStream(OpenRegular(path)); }

// FolderHandle

namespace {

// Opens a folder, never a link unless follow is set. held: the folder is
// held as a private folder is while in use, with the right to delete it and
// without sharing that right, so no one else can rename or remove it meanwhile.
Descriptor OpenFolderHandle(const std::filesystem::path& path, bool follow, bool held) {
    const DWORD access =
        FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE | (held ? DELETE : 0);
    const DWORD share = held ? FILE_SHARE_READ | FILE_SHARE_WRITE : kShareAll;
    const HANDLE handle = Open(path, access, share, OPEN_EXISTING, 0, follow);
    if (handle == INVALID_HANDLE_VALUE) {
        LastError();
        return kNoDescriptor;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Facts(handle, info) || !IsFolder(info) || (!follow && IsLink(info))) {
        CloseHandle(handle);
        errno = ENOTDIR;
        return kNoDescriptor;
    }
    return DescriptorOf(handle);
}

}  // namespace

FolderHandle FolderHandle::Open(const std::filesystem::path& path) {
    FolderHandle folder(OpenFolderHandle(path, true, false));
    if (folder) {
        std::error_code error;
        folder.path_ = std::filesystem::absolute(path, error);
        if (error) folder.path_ = path;
    }
    return folder;
}

FolderHandle::~FolderHandle() {
    if (fd_ != kNoDescriptor) CloseHandle(Handle(fd_));
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoDescriptor)), path_(std::move(other.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ != kNoDescriptor) CloseHandle(Handle(fd_));
        fd_ = std::exchange(other.fd_, kNoDescriptor);
        path_ = std::move(other.path_);
    }
    return *this;
}

FolderHandle FolderHandle::OpenFolder(const std::string& name) const {
    if (fd_ == kNoDescriptor) return {};
    const std::filesystem::path path = path_ / PathFromUtf8(name);
    FolderHandle folder(OpenFolderHandle(path, false, true));
    if (folder) folder.path_ = path;
    return folder;
}

bool FolderHandle::OwnedByUser() const { return fd_ != kNoDescriptor && imaging::OwnedByUser(Handle(fd_)); }

unsigned FolderHandle::Permissions() const {
    // Windows has access lists, not these bits. A folder of this user in the
    // user's temporary folder is closed to others by the rights it inherits:
    // it counts as owner-only; a read-only one as owner-readable only.
    BY_HANDLE_FILE_INFORMATION info{};
    if (fd_ == kNoDescriptor || !Facts(Handle(fd_), info)) return 0;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0500u : 0700u;
}

std::chrono::system_clock::time_point FolderHandle::Modified() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (fd_ == kNoDescriptor || !Facts(Handle(fd_), info)) return {};
    // 100 ns steps since 1601.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    if (ticks < kUnixEpoch) return {};
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)));
}

bool FolderHandle::SetPermissions(unsigned bits) const {
    if (fd_ == kNoDescriptor) return false;
    const std::wstring name = SystemName(path_);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    const DWORD readOnly = (bits & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    return SetFileAttributesW(name.c_str(),
                              (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) | readOnly) != 0;
}

std::optional<std::vector<std::string>> FolderHandle::Names() const {
    if (fd_ == kNoDescriptor) return std::nullopt;
    // Read through the held handle itself, from its first entry on: a
    // search by name would have to open the folder again, which its
    // sharing refuses while the right to delete it is held.
    std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned as the entries need
    std::vector<std::string> names;
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(Handle(fd_), kind, buffer.data(),
                                          static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return names;
            return std::nullopt;
        }
        kind = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(Utf8Of(name));
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

bool FolderHandle::IsOwnFile(const std::string& name) const {
    if (fd_ == kNoDescriptor) return false;
    const HandlePtr file(Held(imaging::Open(path_ / PathFromUtf8(name), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                            kShareAll, OPEN_EXISTING, 0)));
    BY_HANDLE_FILE_INFORMATION info{};
    return file && Facts(file.get(), info) && IsRegular(file.get(), info) && imaging::OwnedByUser(file.get());
}

std::optional<std::string> FolderHandle::ReadSmallFile(const std::string& name, std::size_t limit) const {
    if (fd_ == kNoDescriptor) return std::nullopt;
    const HandlePtr file(Held(OpenRegular(path_ / PathFromUtf8(name))));
    if (!file) return std::nullopt;
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        DWORD read = 0;
        if (!ReadFile(file.get(), text.data() + got, static_cast<DWORD>(text.size() - got), &read, nullptr) ||
            read == 0)
            break;
        got += read;
    }
    if (got > limit) return std::nullopt;
    text.resize(got);
    return text;
}

FilePtr FolderHandle::OpenLocked(const std::string& name) const {
    if (fd_ == kNoDescriptor) return nullptr;
    return LockedStream(OpenRegular(path_ / PathFromUtf8(name)));
}

bool FolderHandle::RemoveFile(const std::string& name) const {
    if (fd_ == kNoDescriptor) return false;
    // Opened first, never through a link, so only a regular file goes.
    const HandlePtr file(Held(imaging::Open(path_ / PathFromUtf8(name), DELETE | FILE_READ_ATTRIBUTES,
                                            kShareAll, OPEN_EXISTING, 0)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !Facts(file.get(), info) || IsFolder(info)) return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool FolderHandle::RemoveEmptyFolder(const std::string& name, const FolderHandle& folder) const {
    if (fd_ == kNoDescriptor || folder.fd_ == kNoDescriptor) return false;
    // The name must still be the folder held open; the held folder itself,
    // by its handle, is what goes (once its last handle is closed).
    const std::optional<NameFacts> named = LookAt(path_ / PathFromUtf8(name), false);
    BY_HANDLE_FILE_INFORMATION held{};
    if (!named || !Facts(Handle(folder.fd_), held) || named->identity != IdentityOf(held)) return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(Handle(folder.fd_), FileDispositionInfo, &disposition, sizeof disposition))
        return true;
    // A folder held without the right to delete (opened by Open) goes by name.
    return GetLastError() == ERROR_ACCESS_DENIED &&
           RemoveDirectoryW(SystemName(path_ / PathFromUtf8(name)).c_str());
}

// NTFS writes names through its journal: nothing to flush for a folder.
bool FolderHandle::Sync(std::error_code& error) const {
    if (fd_ == kNoDescriptor) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    error.clear();
    return true;
}

OpenedForReading OpenForReading(const std::filesystem::path& path) {
    OpenedForReading opened;
    // Opening never waits, a pipe's included; what the name is, the open handle then tells.
    const HANDLE handle = imaging::Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0, true);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened for reading its data.
        const DWORD attributes = GetFileAttributesW(SystemName(path).c_str());
        opened.error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? std::make_error_code(std::errc::is_a_directory)
                           : LastError();
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        opened.notRegular = true;
    } else if (!Facts(handle, info)) {
        opened.error = LastError();
    } else if (IsFolder(info)) {
        opened.error = std::make_error_code(std::errc::is_a_directory);
    }
    if (opened.error || opened.notRegular) {
        CloseHandle(handle);
        return opened;
    }
    opened.file = Stream(handle, true, opened.error);
    return opened;
}

FilePtr OpenFile(const std::filesystem::path& path, const char* mode) {
    // The narrow fopen would go through the ANSI code page and lose characters.
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return FilePtr(_wfopen(SystemName(path).c_str(), wideMode.c_str()));
}

bool SeekFile(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

Descriptor OpenReadWrite(const std::filesystem::path& path, bool create, std::uint64_t& size) {
    HANDLE handle = imaging::Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) {
        LastError();
        return kNoDescriptor;
    }
    // As open(2) with O_NOFOLLOW: a folder or a link is refused, a device
    // (NUL, or wine's /dev/full) is written to as it is.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    if (disk && (!Facts(handle, info) || IsFolder(info) || IsLink(info))) {
        errno = IsFolder(info) ? EISDIR : IsLink(info) ? ELOOP : EIO;
        CloseHandle(handle);
        return kNoDescriptor;
    }
    size = disk ? (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
    return DescriptorOf(handle);
}

Descriptor DescriptorOfFile(std::FILE* file) { return _get_osfhandle(_fileno(file)); }

void CloseDescriptor(Descriptor fd) { CloseHandle(Handle(fd)); }

bool ResizeDescriptor(Descriptor fd, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(Handle(fd), FileEndOfFileInfo, &end, sizeof end)) {
        LastError();
        return false;
    }
    return true;
}

namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

long long WriteAt(Descriptor fd, const WriteBuffer* buffers, int count, std::uint64_t offset) {
    // Windows has no gathered write for files opened for buffered use: the
    // buffers go one by one, each at its own offset (positional writes do
    // not move anything another write depends on).
    long long done = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* data = buffers[i].data;
        std::size_t size = buffers[i].size;
        while (size > 0) {
            OVERLAPPED at = At(offset + static_cast<std::uint64_t>(done));
            DWORD written = 0;
            if (!WriteFile(Handle(fd), data, static_cast<DWORD>(std::min(size, kMostPerCall)), &written,
                           &at)) {
                if (done > 0) return done;
                LastError();
                return -1;
            }
            if (written == 0) return done;
            data += written;
            size -= written;
            done += written;
        }
    }
    return done;
}

long long ReadAt(Descriptor fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    OVERLAPPED at = At(offset);
    DWORD read = 0;
    if (!ReadFile(Handle(fd), out, static_cast<DWORD>(std::min(size, kMostPerCall)), &read, &at)) {
        // Reading at or past the end says so instead of reading nothing.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        LastError();
        return -1;
    }
    return read;
}

}  // namespace imaging
