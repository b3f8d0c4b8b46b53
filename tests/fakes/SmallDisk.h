// A small filesystem that fills up: a tmpfs of a given size mounted over a folder in a mount
// namespace of a child process of its own (a user namespace makes that possible without
// root), so that a test sees the system's real "No space left on device". The body runs in
// the child and answers its exit code; what it wants the test to show goes to standard error.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace tavrel::test {

inline constexpr int kNoSmallDisk = 77;

namespace detail {
inline bool writeFile(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace detail

// Runs body in a child with a tmpfs of `bytes` over `dir`; answers its exit code, or
// kNoSmallDisk when this system lets no process mount one (the test then skips, saying so).
inline int onSmallDisk(const std::string& dir, size_t bytes, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return kNoSmallDisk;
  if (pid == 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoSmallDisk);
      detail::writeFile("/proc/self/setgroups", "deny");
      if (!detail::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !detail::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        ::_exit(kNoSmallDisk);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoSmallDisk);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tavrel-small", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(kNoSmallDisk);
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return kNoSmallDisk;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tavrel::test
