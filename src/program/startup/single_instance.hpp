#pragma once
// One running instance per user session: an exclusive flock on a lock file
// named after the instance id, and the hand-off of a second start to the
// running instance over the local activation service.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marovia::program {

inline constexpr const char* kInstanceId = "com.qelt.com.tollvane";
inline constexpr const char* kActivationUrl = "http://127.0.0.1:3000/?action=activate";

// Holds the lock while it lives.
class InstanceGuard {
 public:
  explicit InstanceGuard(int fd) : fd_(fd) {}
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  int fd_;
};

struct InstanceCheck {
  // Set for the first instance; empty when another process holds the lock.
  std::unique_ptr<InstanceGuard> guard;
  bool first() const { return static_cast<bool>(guard); }
};

// Where the lock file lives: <id>.lock in a folder no other user can change
// (support::private_runtime_dir), so that no one else can remove the running
// instance's lock or squat its name.
support::Result<std::string> instance_lock_path(std::string_view id);

// Takes the lock at `path`. Fails when the file cannot be opened as a regular
// file of this user (the text names the system error).
support::Result<InstanceCheck> acquire_instance_lock(const std::string& path);

// What became of the activation request of a second start.
struct ActivationOutcome {
  enum class Kind { Answered, ClientError, RequestError };
  Kind kind = Kind::Answered;
  long status = 0;    // Answered: the HTTP status
  std::string error;  // the errors: their text
};

// The activation request of a second start: one GET to `url`, at most
// `timeout_ms` for connecting, sending and receiving the answer's head,
// never through a proxy. Any HTTP answer counts as answered.
ActivationOutcome send_activation_request(const std::string& url, long timeout_ms = 2000);

}  // namespace marovia::program
