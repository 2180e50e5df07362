#pragma once
// A fresh, empty folder for one benchmark's files: under $BENCH_DIR when set
// (to measure on another file system), else under the system's temporary
// folder.

#include <cstdlib>
#include <filesystem>

inline std::filesystem::path bench_dir(const char* name) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("BENCH_DIR");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
