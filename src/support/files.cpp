/*
 * Carries out the replace-by-rename write described in the header through a Writer that walks
 * Check, Create, Write, Sync, Rename and SyncFolder in order. Writer returns the first failure as
 * a WriteError, and its destructor closes and unlinks any leftover temporary file. write_file and
 * write_file_at only validate the name and choose the base: AT_FDCWD with a folder prefix, or an
 * open folder descriptor with bare names. Test hooks sit in a global guarded by a mutex, with an
 * atomic flag that lets writes skip the lock when no hook is set. read_own_file opens without
 * following links and checks type, owner and size on the opened descriptor.
 */
#include "support/files.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/paths.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

struct Hooks {
  std::mutex mutex;
  // Changed only under the mutex and read with acquire, so a write with no hooks set never takes
  // the lock.
  std::atomic<bool> any{false};
  // A shared_ptr, so a Writer keeps the hook it took alive even if another thread replaces or
  // clears it.
  std::shared_ptr<const WriteFaultHook> fault;
  std::shared_ptr<const TempNameHook> temp_name;
};

// Never destroyed: threads that outlive main may still write.
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

std::shared_ptr<const WriteFaultHook> fault_hook() {
  Hooks& h = hooks();
  // Flag false means no hook is set: return null without locking.
  if (!h.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(h.mutex);
  return h.fault;
}

std::shared_ptr<const TempNameHook> temp_name_hook() {
  Hooks& h = hooks();
  if (!h.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(h.mutex);
  return h.temp_name;
}

// Called under the mutex after every change, so the flag is true exactly when at least one hook is
// set.
void update_any(Hooks& h) { h.any.store(h.fault || h.temp_name, std::memory_order_release); }

// ".{name}.XXXXXX" as mkstemp would make it, the name cut so that the whole
// stays within one path component.
std::string random_temp_name(std::string_view target) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once, so drawing needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string name = ".";
  // At most 200 bytes of the target are kept, so the whole name is at most 1 + 200 + 1 + 8 = 210
  // bytes.
  name += target.substr(0, 200);
  name += '.';
  std::uint64_t bits = gen();
  for (int i = 0; i < 8; ++i) {
    // Each character is the low base-62 digit of the 64-bit draw; eight digits use about 48 of its
    // bits.
    name += kChars[bits % (sizeof kChars - 1)];
    bits /= (sizeof kChars - 1);
  }
  return name;
}

// The effective user never changes in this program: asked once.
uid_t own_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

std::unexpected<WriteError> step_failed(WriteStep step, std::string cause) {
  return std::unexpected(WriteError{step, std::move(cause)});
}

std::unexpected<WriteError> step_errno(WriteStep step, int err) { return step_failed(step, os_error_text(err)); }

// One write. Inside an open folder (`at` a descriptor, `prefix` empty) the
// names are single components; for a path (`at` AT_FDCWD, `prefix` the
// folder and a slash) they are joined to the folder, so that a plain write
// opens nothing but its temporary file, and a durable one its folder only
// for the folder's flush.
class Writer {
 public:
  Writer(int at, std::string prefix, std::string_view name, const fs::path& shown, Durability durability)
      : at_(at),
        prefix_(std::move(prefix)),
        name_(name),
        target_(prefix_ + name_),
        shown_(shown),
        durable_(durability == Durability::Durable),
        fault_(fault_hook()) {}

  ~Writer() {
    // Any failed step leaves fd_ open or tmp_ set, and this cleans both up so the target is
    // untouched. After a successful rename tmp_ is empty, so the new target is not removed.
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlinkat(at_, tmp_.c_str(), 0);
  }

  WriteStatus run(std::string_view bytes, mode_t mode) {
    if (auto st = check_target(); !st) return st;
    if (auto st = create(mode); !st) return st;
    // Hooks are asked just before the real step, so a test can stop the write at exactly that
    // step.
    if (auto injected = injected_at(WriteStep::Write)) return step_failed(WriteStep::Write, *injected);
    while (!bytes.empty()) {
      // A short write is resumed by dropping the written prefix; EINTR repeats the same call.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return step_errno(WriteStep::Write, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (durable_) {
      if (auto injected = injected_at(WriteStep::Sync)) return step_failed(WriteStep::Sync, *injected);
      if (::fsync(fd_) != 0) return step_errno(WriteStep::Sync, errno);
    }
    // fd_ is reset whatever close returns, so the destructor never closes it a second time; an
    // EINTR from close is not treated as a failure.
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && errno != EINTR) return step_errno(WriteStep::Write, errno);
    if (auto injected = injected_at(WriteStep::Rename)) return step_failed(WriteStep::Rename, *injected);
    // Both names resolve against the same base, so the rename stays inside one folder and replaces
    // the target in one step.
    if (::renameat(at_, tmp_.c_str(), at_, target_.c_str()) != 0) return step_errno(WriteStep::Rename, errno);
    // The temporary name now is the target, so the destructor must not unlink it.
    tmp_.clear();
    if (durable_) {
      if (auto injected = injected_at(WriteStep::SyncFolder)) return step_failed(WriteStep::SyncFolder, *injected);
      if (auto st = sync_folder(); !st) return st;
    }
    return {};
  }

 private:
  std::optional<std::string> injected_at(WriteStep step) const {
    // No hook, or an empty function stored as the hook: no fault.
    if (!fault_ || !*fault_) return std::nullopt;
    return (*fault_)(step, shown_);
  }

  // Whatever is at the target's name must be a file we may replace: a
  // folder, a FIFO, a link or another user's file stays as it is.
  WriteStatus check_target() const {
    if (auto injected = injected_at(WriteStep::Check)) return step_failed(WriteStep::Check, *injected);
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW reports a link at the target as a link, which then fails the S_ISREG
    // test instead of being followed.
    if (::fstatat(at_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing at the target: the rename will create it.
      if (errno == ENOENT) return {};
      return step_errno(WriteStep::Check, errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != own_uid())
      return step_failed(WriteStep::Check, fmt::format("{} is not a regular file of this user", shown_.string()));
    return {};
  }

  WriteStatus create(mode_t mode) {
    if (auto injected = injected_at(WriteStep::Create)) return step_failed(WriteStep::Create, *injected);
    auto namer = temp_name_hook();
    // Another entry at the chosen name (anything at all: O_EXCL never opens
    // it) only means another name is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A name hook gets attempt 0, 1, ... so a test can force collisions. Every name is joined to
      // the prefix, so it stays in the target's folder.
      std::string tmp = prefix_ + (namer && *namer ? (*namer)(name_, attempt) : random_temp_name(name_));
      // O_CREAT with O_EXCL fails with EEXIST on any existing entry, even a dangling link, so an
      // existing entry is never opened.
      const int fd = ::openat(at_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        tmp_ = std::move(tmp);
        return {};
      }
      if (errno != EEXIST) return step_errno(WriteStep::Create, errno);
    }
    // All 100 names were taken: reported as EEXIST.
    return step_errno(WriteStep::Create, EEXIST);
  }

  WriteStatus sync_folder() const {
    // In an open folder, its own descriptor is flushed.
    if (at_ != AT_FDCWD) {
      if (::fsync(at_) != 0) return step_errno(WriteStep::SyncFolder, errno);
      return {};
    }
    // A bare file name has an empty prefix and lives in the current folder; for "a/b" the prefix
    // "a/" is the folder opened.
    const std::string folder = prefix_.empty() ? std::string(".") : prefix_;
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return step_errno(WriteStep::SyncFolder, errno);
    const int synced = ::fsync(dir_fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(dir_fd);
    if (synced != 0) return step_errno(WriteStep::SyncFolder, err);
    return {};
  }

  int at_;
  std::string prefix_;
  std::string name_;
  std::string target_;
  const fs::path& shown_;
  bool durable_;
  std::shared_ptr<const WriteFaultHook> fault_;
  int fd_ = -1;
  std::string tmp_;  // the temporary file while it is ours to remove
};

}  // namespace

const char* write_step_name(WriteStep step) {
  switch (step) {
    case WriteStep::Check: return "check";
    case WriteStep::Create: return "create";
    case WriteStep::Write: return "write";
    case WriteStep::Sync: return "fsync";
    case WriteStep::Rename: return "rename";
    case WriteStep::SyncFolder: return "fsync folder";
  }
  // Reached only for a value outside the listed enumerators.
  return "write";
}

std::string WriteError::message(const fs::path& path) const {
  return fmt::format("{} {}: {}", write_step_name(step), path.string(), cause);
}

WriteStatus write_file_at(int dir_fd, std::string_view name, std::string_view bytes, Durability durability,
                          mode_t mode) {
  const fs::path shown(name);
  // The name must be one component: "a/b", ".", ".." or "" are refused before anything is touched.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return step_failed(WriteStep::Check, fmt::format("{} is not a file name", shown.string()));
  return Writer(dir_fd, std::string(), name, shown, durability).run(bytes, mode);
}

WriteStatus write_file(const fs::path& path, std::string_view bytes, Durability durability, mode_t mode) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return step_failed(WriteStep::Check, fmt::format("{} is not a file name", path.string()));
  std::string prefix;
  if (path.has_parent_path()) {
    prefix = path.parent_path().string();
    // The parent of "/x" is "/", which already ends in a slash; "a/b" gives the prefix "a/".
    if (prefix.back() != '/') prefix += '/';
  }
  return Writer(AT_FDCWD, std::move(prefix), name, path, durability).run(bytes, mode);
}

Result<std::optional<std::string>> read_own_file(const fs::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW makes a final link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
  // FIFO. The type is then checked on the descriptor itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) return fail(fmt::format("{} is not a regular file of this user", path.string()));
    return fail(os_error_text(err));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != own_uid())
    return fail(fmt::format("{} is not a regular file of this user", path.string()));
  // A file already over max_bytes fails before any buffer is allocated.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  // One byte past the bound tells a file that grew since the fstat.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > max_bytes) return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    // A full buffer without EOF means the file grew, so the buffer doubles, capped at max_bytes +
    // 1 so one more byte is still caught. Example: size 10, max 100: the buffer is 11 bytes, then
    // 22 once 11 bytes arrive.
    if (done == data.size()) data.resize(std::min(data.size() * 2, max_bytes + 1));
  }
  // Drops the spare byte and any unused room; a file that shrank yields just what was read.
  data.resize(done);
  return std::optional<std::string>(std::move(data));
}

void set_write_fault_hook(WriteFaultHook hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  // An empty function clears the hook; Writers built earlier keep the hook they already took.
  h.fault = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
  update_any(h);
}

void set_temp_name_hook(TempNameHook hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.temp_name = hook ? std::make_shared<const TempNameHook>(std::move(hook)) : nullptr;
  update_any(h);
}

}  // namespace support
