#include "windows-main/startup/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/paths.hpp"

namespace marovia::windows_main {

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
  struct stat st {};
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

namespace {

// The answer's head is all we wait for: stop once a final (non-1xx) head
// has ended, or at the first body bytes, whichever comes first.
struct AnswerHead {
  CURL* curl = nullptr;
  bool complete = false;
};

size_t drop_body(char*, size_t, size_t, void*) { return 0; }

size_t read_head_line(char* data, size_t size, size_t n, void* user) {
  auto* head = static_cast<AnswerHead*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(head->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      head->complete = true;
      return 0;  // ends the transfer; the body is not read
    }
  }
  return size * n;
}

}  // namespace

ActivationOutcome send_activation_request(const std::string& url, long timeout_ms) {
  using Kind = ActivationOutcome::Kind;
  static std::once_flag init;
  static CURLcode init_rc = CURLE_OK;
  std::call_once(init, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_rc != CURLE_OK) return {Kind::ClientError, 0, curl_easy_strerror(init_rc)};

  CURL* curl = curl_easy_init();
  if (!curl) return {Kind::ClientError, 0, "curl_easy_init failed"};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  AnswerHead head{curl};
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_head_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  // A head was received: whatever the status, the instance answered.
  if (head.complete || (status > 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))) {
    return {Kind::Answered, status, {}};
  }
  std::string text = curl_easy_strerror(rc);
  if (detail[0]) text += fmt::format(" ({})", detail);
  return {Kind::RequestError, 0, text};
}

}  // namespace marovia::windows_main
