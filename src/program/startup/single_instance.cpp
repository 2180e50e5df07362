#include "program/startup/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/paths.hpp"

namespace marovia::program {

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<std::string> instance_lock_path(std::string_view id) {
  auto path = support::runtime_file(fmt::format("{}.lock", id));
  if (!path) return support::fail(path.error());
  return path->string();
}

support::Result<InstanceCheck> acquire_instance_lock(const std::string& path) {
  // The fallback lives in a folder every user can write: never follow a link
  // and only trust a regular file of our own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return support::fail(fmt::format("cannot open instance lock {}: {} (os error {})", path, std::strerror(err), err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return support::fail(fmt::format("instance lock {} is not a regular file of this user", path));
  }
  InstanceCheck check;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return check;  // held by the running instance
    return support::fail(fmt::format("cannot lock {}: {} (os error {})", path, std::strerror(err), err));
  }
  check.guard = std::make_unique<InstanceGuard>(fd);
  return check;
}

ActivationOutcome send_activation_request(const std::string& url, long timeout_ms) {
  using Kind = ActivationOutcome::Kind;
  namespace http = support::http;
  http::Request request;
  request.url = url;
  request.protocols = "http";
  request.use_proxy = false;
  request.total_timeout = std::chrono::milliseconds(timeout_ms);
  request.connect_timeout = std::chrono::milliseconds(timeout_ms);
  // The answer's head is all we wait for: the transfer ends once a final
  // (non-1xx) head has arrived, and the body is not read.
  request.on_head = [](long, std::optional<std::uint64_t>) { return false; };
  request.on_body = [](std::string_view) { return false; };
  const http::Response r = http::Client::shared().perform(std::move(request));

  // A head was received: whatever the status, the instance answered.
  if (r.head_received || (r.status > 0 && (r.ok() || r.failure == http::Failure::Stopped))) {
    return {Kind::Answered, r.status, {}};
  }
  if (r.failure == http::Failure::Setup) return {Kind::ClientError, 0, r.error_text()};
  std::string text = r.summary;
  if (!r.detail.empty()) text += fmt::format(" ({})", r.detail);
  return {Kind::RequestError, 0, text};
}

}  // namespace marovia::program
