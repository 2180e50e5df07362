#pragma once
// The one way the program writes its files and reads its own small files
// back. Whatever sits at a name we use (a FIFO, a folder, a link, another
// user's file) makes the call fail at once: nothing blocks, nothing is
// followed, and a file that is not ours is never replaced.
//
// Writing: the bytes go to a new temporary file beside the target (a unique
// name made with O_CREAT|O_EXCL|O_NOFOLLOW), which is then renamed over the
// target. A durable write also flushes the file before the rename and the
// folder after it, so that after a crash the target holds either its old
// content or the new one. A failed write removes its temporary file and
// leaves the target as it was.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/result.hpp"

namespace support {

// The steps of a write, in order.
enum class WriteStep {
  Check,       // the target, when it exists, is a regular file of this user
  Create,      // the temporary file
  Write,       // all the bytes
  Sync,        // fsync of the temporary file (durable writes)
  Rename,      // over the target
  SyncFolder,  // fsync of the folder (durable writes)
};
const char* write_step_name(WriteStep step);

struct WriteError {
  WriteStep step;
  std::string cause;  // the system's error text, or what was wrong with the target
  // "{step} {path}: {cause}"
  std::string message(const std::filesystem::path& path) const;
};

class [[nodiscard]] WriteStatus : public std::expected<void, WriteError> {
 public:
  using std::expected<void, WriteError>::expected;
};

enum class Durability { Plain, Durable };

// Replaces `path` (its folder must exist) with `bytes`; new files get `mode`
// (less the umask). Never to be called on the main thread when durable.
WriteStatus write_file(const std::filesystem::path& path, std::string_view bytes, Durability durability,
                       mode_t mode = 0644);
// The same inside an open folder: `name` is one path component.
WriteStatus write_file_at(int dir_fd, std::string_view name, std::string_view bytes, Durability durability,
                          mode_t mode = 0644);

// Reads a file of ours: opened with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC,
// it must be a regular file of this user of at most `max_bytes`; at most that
// much is read. None when there is no file at `path`; an error when the file
// is anything else (a FIFO, a folder, a link, another user's, too large) or
// cannot be read.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

// Tests: a hook asked before each step of every write, with the target's
// path. An answer stops the write there as that step's failure with the
// text; an empty function removes the hook. Another hook picks the
// temporary names: it is given the target's name and the attempt (0, 1, ...)
// and answers a name in the same folder; empty: random names.
using WriteFaultHook = std::function<std::optional<std::string>(WriteStep, const std::filesystem::path&)>;
void set_write_fault_hook(WriteFaultHook hook);
using TempNameHook = std::function<std::string(std::string_view target_name, int attempt)>;
void set_temp_name_hook(TempNameHook hook);

}  // namespace support
