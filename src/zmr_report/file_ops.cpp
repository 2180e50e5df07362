/*
 * Implements FileOps with direct POSIX calls, and system_file_ops hands out one shared instance
 * for the whole process. create_truncate clears the name and then creates the file with O_EXCL, so
 * the returned descriptor is for a file made by this call. Each failure carries the system's text
 * for errno.
 */
#include "zmr_report/file_ops.hpp"

#include "support/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace marovia::zmr_report {
namespace {

support::Status errno_fail() { return support::fail(support::os_error_text(errno)); }

class SystemFileOps final : public FileOps {
 public:
  support::Result<int> create_truncate(const path& p) override {
    // A new file each time, created here and nowhere else: whatever sits at
    // the name (a link, a FIFO, a folder) is removed first, never followed.
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    auto fd = support::open_own_file(p, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) return support::fail(fd.error());
    return *fd;
  }
  support::Status write_all(int fd, std::string_view data) override {
    while (!data.empty()) {
      // A short write is normal. The written bytes are dropped from the front and the loop writes
      // the rest, so 100 written of 300 leaves 200. EINTR retries without dropping anything.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_fail();
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return support::ok();
  }
  support::Status sync(int fd) override {
    if (::fsync(fd) != 0) return errno_fail();
    return support::ok();
  }
  void close(int fd) override { ::close(fd); }
  bool exists(const path& p) override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }
  support::Status remove(const path& p) override {
    if (::unlink(p.c_str()) != 0) return errno_fail();
    return support::ok();
  }
  support::Status rename(const path& from, const path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_fail();
    return support::ok();
  }
  support::Status sync_dir(const path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_fail();
    int rc = ::fsync(fd);
    // errno is saved before close, because close may change it and the fsync error must be
    // reported.
    int err = errno;
    ::close(fd);
    if (rc != 0) return support::fail(support::os_error_text(err));
    return support::ok();
  }
};

}  // namespace

std::shared_ptr<FileOps> system_file_ops() {
  static auto ops = std::make_shared<SystemFileOps>();
  return ops;
}

}  // namespace marovia::zmr_report
