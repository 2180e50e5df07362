#pragma once
// Memory of this process and the processes it started (the WebKit web and
// network processes): PSS of each from /proc/<pid>/smaps_rollup, and the
// whole tree's resident pages counted once (bench_tree_pages, beside this
// program; needs CAP_SYS_ADMIN, "-" without it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_common/processes.hpp"

namespace process_memory {

using test::child_processes;
using test::is_web_process;
using test::web_processes;

inline long pss_kb(int pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

// The tree's resident pages, each counted once, in kB; "-" when unreadable.
inline std::string once_kb(const std::vector<int>& pids) {
  const auto tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_tree_pages";
  std::string cmd = tool.string();
  for (int p : pids) cmd += " " + std::to_string(p);
  std::string once = "-";
  if (FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) {
      once = buf;
      while (!once.empty() && (once.back() == '\n' || once.back() == ' ')) once.pop_back();
    }
    pclose(f);
  }
  return once;
}

struct Tree {
  long pss_kb = 0;
  int web_processes = 0;
  std::string once_kb;
};

// This process and its children: one line per process ("<what> pid <pid>
// <name> pss_kB <kB>", with `name_of(pid)` after it when it names one),
// then "<what> total pss_kB <kB> web_processes <n> once_kB <kB>".
template <class NameOf>
Tree report(const std::string& what, NameOf name_of) {
  std::vector<int> pids = {static_cast<int>(getpid())};
  for (int p : child_processes()) pids.push_back(p);
  Tree tree;
  for (int p : pids) {
    const long kb = pss_kb(p);
    tree.pss_kb += kb;
    if (is_web_process(p)) ++tree.web_processes;
    const std::string name = name_of(p);
    std::printf("%s pid %d %s pss_kB %ld%s%s\n", what.c_str(), p, test::process_name(p).c_str(), kb,
                name.empty() ? "" : " ", name.c_str());
  }
  tree.once_kb = once_kb(pids);
  std::printf("%s total pss_kB %ld web_processes %d once_kB %s\n", what.c_str(), tree.pss_kb, tree.web_processes,
              tree.once_kb.c_str());
  std::fflush(stdout);
  return tree;
}

inline Tree report(const std::string& what) {
  return report(what, [](int) { return std::string(); });
}

}  // namespace process_memory
