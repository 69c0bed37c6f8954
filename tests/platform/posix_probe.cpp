// Helper for the POSIX platform tests, started as a child process.
//
//   platform_posix_probe signals
//       prints the SIGPIPE disposition and the blocked signals it started
//       with: "SIGPIPE default" or "SIGPIPE ignored", then "blocked none" or
//       "blocked" and the signal numbers.
//   platform_posix_probe fds
//       prints one line per open descriptor above 2: "{fd} {link target}".

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int signals() {
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  std::string report = action.sa_handler == SIG_IGN ? "SIGPIPE ignored\n" : "SIGPIPE default\n";
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string numbers;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) numbers += " " + std::to_string(sig);
  }
  report += numbers.empty() ? "blocked none\n" : "blocked" + numbers + "\n";
  return write_whole(STDOUT_FILENO, report) ? 0 : 3;
}

int fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  const int own = ::dirfd(dir);
  std::string report;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    report += std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  ::closedir(dir);
  return write_whole(STDOUT_FILENO, report) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "signals") return signals();
  if (args.size() == 1 && args[0] == "fds") return fds();
  std::fputs("usage: platform_posix_probe signals | fds\n", stderr);
  return 2;
}
