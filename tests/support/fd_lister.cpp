// A stand-in for a program that the shell starts: it writes the descriptors it was started
// with to $TALVO_FD_LIST_DIR/<its name>-<its pid>, one "<fd> <target>" line each in order, and
// exits 0. The file appears whole (written aside, then renamed).
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <map>
#include <string>
#include <unistd.h>

int main(int, char** argv) {
  const char* dir = std::getenv("TALVO_FD_LIST_DIR");
  if (!dir) return 2;
  std::map<int, std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 3;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);

  std::string name = argv[0];
  name = name.substr(name.find_last_of('/') + 1);
  const std::string file = std::string(dir) + "/" + name + "-" + std::to_string(::getpid());
  {
    std::ofstream out(file + ".part");
    for (const auto& [fd, target] : fds)
      out << fd << ' ' << target << '\n';
  }
  return std::rename((file + ".part").c_str(), file.c_str()) == 0 ? 0 : 4;
}
