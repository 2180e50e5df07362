#pragma once
// Runs a script with node and returns what it printed (standard output and
// error together); none when node is not installed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "test_common/temp_dir.hpp"

namespace test {

inline std::optional<std::string> run_node(const std::string& program) {
  if (::access("/usr/bin/node", X_OK) != 0) return std::nullopt;
  TempDir dir("node-script");
  const auto path = dir.path / "script.js";
  {
    std::ofstream out(path, std::ios::binary);
    out << program;
  }
  // The path comes from mkdtemp and a fixed name: no shell word in it.
  const std::string cmd = "/usr/bin/node '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  ::pclose(pipe);
  return output;
}

}  // namespace test
