// Load and write-back of the settings file. Both run on the main thread only, once each; the
// file is not held open in between.

#include "settings/ini_file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "common/failure.h"
#include "common/program_path.h"
#include "common/time_stamp.h"
#include "common/unique_fd.h"

namespace corvent::settings {
namespace fs = std::filesystem;

namespace {

constexpr char kFileName[] = "Corvent.ini";
constexpr char kOpenErrorClass[] = "EFileOpenError";
constexpr char kWriteErrorClass[] = "EFileWriteError";
constexpr int kMaxTempNameTries = 100;
constexpr int kMaxSymlinkHops = 40;
constexpr std::size_t kReadChunk = 64 * 1024;

// Removes a temporary file that never made it into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

[[noreturn]] void ThrowOpenError(const fs::path& path) {
  throw Failure(kOpenErrorClass, "Cannot open file " + path.string());
}

[[noreturn]] void ThrowWriteError(const std::string& what, const fs::path& path, int error) {
  throw Failure(kWriteErrorClass,
                what + " " + path.string() + ": " + std::generic_category().message(error), error);
}

[[noreturn]] void ThrowNotRegular(const fs::path& path) {
  throw Failure(kWriteErrorClass, path.string() + " is not a regular file");
}

bool IsRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Replacing a symbolic link by rename would cut the link; the file it points to is the one
// that must change, as it would with a write in place.
fs::path FollowSymlinks(fs::path path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
    fs::path next = fs::read_symlink(path, error);
    if (error) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

fs::path ParentFolder(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Opens a new, empty file beside `target` under an unused name. On failure returns an invalid
// descriptor and leaves the reason in `error`.
UniqueFd CreateTempBeside(const fs::path& target, mode_t mode, fs::path& temp_path, int& error) {
  std::random_device random;
  for (int attempt = 0; attempt < kMaxTempNameTries; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    // Appended, not "." + name: g++ 12 warns falsely (-Wrestrict) on that at -O2.
    std::string name = ".";
    name += target.filename().string();
    name += suffix;
    temp_path = ParentFolder(target) / name;
    UniqueFd fd(
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.valid()) return fd;
    error = errno;
    if (error != EEXIST) break;
  }
  return UniqueFd(-1);
}

void SyncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) ThrowWriteError("cannot open folder", folder, errno);
  if (::fsync(fd.get()) != 0) ThrowWriteError("cannot flush folder", folder, errno);
}

// Only for a folder that refuses new files: a failure here can leave the file part-written.
void WriteInPlace(const fs::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) ThrowWriteError("cannot open for writing", target, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) ThrowWriteError("cannot examine", target, errno);
  if (!IsRegularFile(status)) ThrowNotRegular(target);
  // Overwrite first and cut the tail afterwards, so the file is never left empty on the way.
  if (const int error = WriteAll(fd.get(), bytes)) ThrowWriteError("cannot write", target, error);
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    ThrowWriteError("cannot truncate", target, errno);
  }
  if (::fsync(fd.get()) != 0) ThrowWriteError("cannot flush", target, errno);
  if (fd.Close() != 0) ThrowWriteError("cannot close", target, errno);
}

void ReportWriteBackFailure(const std::string& reason) {
  WriteJournalLine("settings write-back failed: " + reason);
}

}  // namespace

fs::path DefaultSettingsPath() {
  // The link names the executable's real file, whatever the current directory or the name
  // it was started by.
  std::error_code error;
  const fs::path executable = ProgramPath(error);
  if (error) {
    throw Failure(kOpenErrorClass, "Cannot find the program's own folder: " + error.message());
  }
  return executable.parent_path() / kFileName;
}

IniFileStorage::IniFileStorage(fs::path path) : path_(std::move(path)) {
  std::error_code error;
  if (fs::path absolute = fs::absolute(path_, error); !error) path_ = std::move(absolute);
}

IniFileStorage::~IniFileStorage() {
  try {
    WriteBack();
  } catch (const std::exception& failure) {
    ReportWriteBackFailure(failure.what());
  } catch (...) {
    ReportWriteBackFailure("unknown failure");
  }
}

void IniFileStorage::Load() {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ThrowOpenError(path_);
    document_.clear();
    read_only_ = false;
    loaded_ = true;
    return;
  }
  // Checked before opening: opening a FIFO or a device could block or act on the device.
  if (!IsRegularFile(status)) ThrowOpenError(path_);

  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) ThrowOpenError(path_);
  if (::fstat(fd.get(), &status) != 0 || !IsRegularFile(status)) ThrowOpenError(path_);

  std::string bytes;
  std::size_t filled = 0;
  for (;;) {
    bytes.resize(filled + kReadChunk);
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowOpenError(path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);

  document_ = ParseIniDocument(bytes);
  read_only_ = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  loaded_ = true;
}

void IniFileStorage::WriteBack() {
  if (!loaded_ || read_only_) return;
  const std::string bytes = SerializeIniDocument(document_);
  const fs::path target = FollowSymlinks(path_);

  struct stat old_status {};
  const bool exists = ::stat(target.c_str(), &old_status) == 0;
  if (!exists && errno != ENOENT) ThrowWriteError("cannot examine", target, errno);
  if (exists && !IsRegularFile(old_status)) ThrowNotRegular(target);

  // A new file gets the usual 0666 less the umask; an old file's mode is copied below.
  fs::path temp_path;
  int create_error = 0;
  UniqueFd fd =
      CreateTempBeside(target, exists ? S_IRUSR | S_IWUSR : 0666, temp_path, create_error);
  if (!fd.valid()) {
    if (exists && (create_error == EACCES || create_error == EPERM)) {
      WriteInPlace(target, bytes);
      return;
    }
    ThrowWriteError("cannot create a file in", ParentFolder(target), create_error);
  }
  TempFileGuard guard(temp_path);

  if (const int error = WriteAll(fd.get(), bytes)) {
    ThrowWriteError("cannot write", temp_path, error);
  }
  if (exists) {
    // Root hands another user's file back to that user. Others may not change owners, and a
    // refusal leaves the content sound, so it is not a failure.
    if (old_status.st_uid != ::geteuid() || old_status.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd.get(), old_status.st_uid, old_status.st_gid);
    }
    if (::fchmod(fd.get(), old_status.st_mode & 07777) != 0) {
      ThrowWriteError("cannot set the mode of", temp_path, errno);
    }
  }
  if (::fsync(fd.get()) != 0) ThrowWriteError("cannot flush", temp_path, errno);
  if (fd.Close() != 0) ThrowWriteError("cannot close", temp_path, errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    ThrowWriteError("cannot replace", target, errno);
  }
  guard.Release();
  SyncFolder(ParentFolder(target));
}

}  // namespace corvent::settings
