#pragma once
// The processes this one started, read from /proc: the benches weigh them,
// the GUI drivers kill the web processes behind pages.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test {

struct ProcessStat {
  std::string name;  // the kernel keeps 15 characters of it
  std::string state;
  int parent = 0;
};

// What /proc/<pid>/stat says of a process; none when it is gone.
inline std::optional<ProcessStat> process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // pid (name) state ppid ...: the name may hold blanks and parentheses, so
  // it runs to the last ')'.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> stat.state >> stat.parent;
  return stat;
}

// The live processes whose parent is this one, zombies left out.
inline std::vector<int> child_processes() {
  std::vector<int> out;
  const int self = static_cast<int>(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const auto stat = process_stat(pid);
    if (stat && stat->parent == self && stat->state != "Z") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// The kernel's name of a process; "" when it is gone.
inline std::string process_name(int pid) {
  const auto stat = process_stat(pid);
  return stat ? stat->name : std::string();
}

// Whether `pid` is a WebKit web process (WebKit names them so).
inline bool is_web_process(int pid) { return process_name(pid).rfind("WebKitWebProces", 0) == 0; }

// The web processes among this process's children.
inline std::vector<int> web_processes() {
  std::vector<int> out;
  for (int pid : child_processes())
    if (is_web_process(pid)) out.push_back(pid);
  return out;
}

}  // namespace test
