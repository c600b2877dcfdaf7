/*
 * Opens a pseudo-terminal pair with both ends raw, and makes and removes symbolic links, replacing
 * or deleting only what is itself a link. Fail turns errno into the exception text, so it has to
 * come straight after the call that failed.
 */
#include "testkit/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvent::testkit {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) Fail("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) Fail("tcsetattr");
}

}  // namespace

Pty OpenRawPty(bool nonblocking_slave) {
  Pty pty;
  pty.master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    Fail("no pseudo-terminal");
  }
  pty.slave_path = ::ptsname(pty.master.get());
  pty.slave.Reset(::open(pty.slave_path.c_str(),
                         O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking_slave ? O_NONBLOCK : 0)));
  if (!pty.slave.valid()) Fail("cannot open " + pty.slave_path);
  MakeRaw(pty.master.get());
  MakeRaw(pty.slave.get());
  return pty;
}

void LinkReplacingOldLink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return;
  if (errno != EEXIST) Fail("cannot create " + link);
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone can still be replaced, while a
  // file or directory is refused.
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    throw std::runtime_error(link + " exists and is not a symbolic link");
  }
  if (::unlink(link.c_str()) != 0 || ::symlink(target.c_str(), link.c_str()) != 0) {
    Fail("cannot replace " + link);
  }
}

void RemoveLinkTo(const std::string& target, const std::string& link) {
  std::array<char, 4096> points_to{};
  const ssize_t n = ::readlink(link.c_str(), points_to.data(), points_to.size() - 1);
  // readlink adds no terminator, hence the length n; it returns -1 for a missing path or one that
  // is not a link, which is then left alone.
  if (n > 0 && std::string(points_to.data(), static_cast<std::size_t>(n)) == target) {
    ::unlink(link.c_str());
  }
}

}  // namespace corvent::testkit
