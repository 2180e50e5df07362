#pragma once
// The file steps of a persist, behind an interface so that tests can fail or
// stop any one of them.
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/result.hpp"

namespace marovia::zmr_report {

class FileOps {
 public:
  using path = std::filesystem::path;
  virtual ~FileOps() = default;
  // Each failure is the system's error text.
  virtual support::Result<int> create_truncate(const path& p) = 0;  // an open descriptor
  virtual support::Status write_all(int fd, std::string_view data) = 0;
  virtual support::Status sync(int fd) = 0;
  virtual void close(int fd) = 0;
  virtual bool exists(const path& p) = 0;
  virtual support::Status remove(const path& p) = 0;
  virtual support::Status rename(const path& from, const path& to) = 0;
  virtual support::Status sync_dir(const path& dir) = 0;
};

// The real file system (POSIX calls).
std::shared_ptr<FileOps> system_file_ops();

}  // namespace marovia::zmr_report
