// A stand-in installer: writes the numbers of the descriptors it was started
// with, one a line, to the file named by $FD_REPORT_OUT.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  const char* out = std::getenv("FD_REPORT_OUT");
  if (!out) return 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  std::string listed;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
    listed += name + "\n";
  }
  ::closedir(dir);
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 4;
  const bool written = ::write(fd, listed.data(), listed.size()) == static_cast<ssize_t>(listed.size());
  return ::close(fd) == 0 && written ? 0 : 5;
}
