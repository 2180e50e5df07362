// bench_tree_pages <pid>...: the resident memory of the given processes with
// every physical page counted once, in kB. That is what their PSS would sum
// to if no program outside them mapped the same pages: unlike PSS it does not
// move when other WebKit programs on the machine share the libraries.
// Reads /proc/<pid>/pagemap, whose page frame numbers need CAP_SYS_ADMIN.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

int main(int argc, char** argv) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t kPresent = 1ULL << 63, kPfnMask = (1ULL << 55) - 1;
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> buf(4096);
  for (int i = 1; i < argc; ++i) {
    std::string pid = argv[i];
    std::ifstream maps("/proc/" + pid + "/maps");
    int fd = open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY);
    if (!maps || fd < 0) continue;  // gone meanwhile
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream in(line);
      std::string range, perms;
      in >> range >> perms;
      if (perms.compare(0, 3, "---") == 0) continue;  // reservations, never resident
      std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16) / page;
      std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16) / page;
      for (std::uint64_t at = start; at < end;) {
        std::uint64_t n = std::min<std::uint64_t>(buf.size(), end - at);
        ssize_t got = pread(fd, buf.data(), n * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (ssize_t k = 0; k < got / 8; ++k) {
          if (!(buf[k] & kPresent)) continue;
          std::uint64_t pfn = buf[k] & kPfnMask;
          if (pfn == 0) {
            std::fprintf(stderr, "page frame numbers are hidden (needs CAP_SYS_ADMIN)\n");
            return 1;
          }
          frames.insert(pfn);
        }
        at += static_cast<std::uint64_t>(got / 8);
      }
    }
    close(fd);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(frames.size() * page / 1024));
  return 0;
}
