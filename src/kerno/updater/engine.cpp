// The real updater engine: manifest and package over the program's HTTP
// client, the minisign check, and the installer run by execve (through
// posix_spawn).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kerno/updater/minisign.hpp"
#include "kerno/updater/semver.hpp"
#include "kerno/updater/updater.hpp"
#include "support/http.hpp"
#include "support/paths.hpp"
#include "support/url.hpp"

extern char** environ;

namespace kerno::updater {
namespace {

using Clock = std::chrono::steady_clock;

bool is_loopback_host(const std::string& host) {
  if (host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 as the URL parser serialises IPv4 hosts.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// None when `address` may be fetched (https, or http to this machine where
// the options allow it); otherwise why not.
std::optional<std::string> refused_address(const std::string& address, bool allow_http_loopback) {
  auto url = support::Url::parse(address);
  if (!url) return fmt::format("invalid update address `{}`: {}", address, url.error());
  const std::string scheme = url->scheme();
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && allow_http_loopback && is_loopback_host(url->hostname())) return std::nullopt;
  return fmt::format("refused update address `{}`: only https is allowed", address);
}

// The bytes of a transfer, in blocks of at most 4 MiB that are mapped as the
// bytes come: an announced length that is never sent costs no more than one
// block. Blocks never move once mapped, so a hasher can read them in place.
class Body {
 public:
  static constexpr std::size_t kBlock = 4u << 20;

  Body() = default;
  Body(Body&& other) noexcept : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  Body& operator=(Body&&) = delete;
  ~Body() {
    for (const auto& b : blocks_) ::munmap(b.data, kBlock);
  }

  std::size_t size() const { return size_; }

  // Appends `n` bytes; `expected` is how many more the sender announced
  // (counting these), 0 when unknown. `placed` sees each stored piece.
  template <class Placed>
  bool append(const char* data, std::size_t n, std::uint64_t expected, Placed&& placed) {
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().used == kBlock) {
        void* mem = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return false;
        blocks_.push_back({static_cast<char*>(mem), 0});
        // Mapped in one go, up to what is announced for this block: one fault
        // per page of a large package costs more than the download itself on
        // some virtual machines.
        const std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(expected, kBlock));
        if (ahead >= (1u << 20)) {
          (void)::madvise(mem, kBlock, MADV_HUGEPAGE);
          (void)::madvise(mem, ahead & ~(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1), MADV_POPULATE_WRITE);
        }
      }
      Block& b = blocks_.back();
      const std::size_t k = std::min(n, kBlock - b.used);
      std::memcpy(b.data + b.used, data, k);
      placed(b.data + b.used, k);
      b.used += k;
      size_ += k;
      data += k;
      n -= k;
      expected = expected > k ? expected - k : 0;
    }
    return true;
  }

  template <class Piece>
  bool each(Piece&& piece) const {
    for (const auto& b : blocks_)
      if (!piece(b.data, b.used)) return false;
    return true;
  }

  std::string text() const {
    std::string out;
    out.reserve(size_);
    each([&](const char* d, std::size_t n) {
      out.append(d, n);
      return true;
    });
    return out;
  }

 private:
  struct Block {
    char* data;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// Hashes a package on a thread of its own while it downloads, a step behind
// the receiving thread, so that hashing does not slow the transfer down. It
// reads the received pieces in place: the body's blocks never move, and only
// pieces already handed over are read.
class TrailingHasher {
 public:
  explicit TrailingHasher(PackageHash& hash) : hash_(hash), thread_([this] { run(); }) {}
  ~TrailingHasher() { finish(); }
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;

  // `n` bytes at `data` are in; handed over in steps, not for every chunk.
  void add(const char* data, std::size_t n) {
    if (pending_.data() + pending_.size() != data) hand_over();
    if (pending_.empty())
      pending_ = {data, n};
    else
      pending_ = {pending_.data(), pending_.size() + n};
    if (pending_.size() >= kStep) hand_over();
  }
  // Hashes what was added and ends the thread.
  void finish() {
    if (!thread_.joinable()) return;
    hand_over();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  static constexpr std::size_t kStep = 1u << 20;

  void hand_over() {
    if (pending_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(pending_);
    }
    pending_ = {};
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      std::vector<std::string_view> work;
      bool last = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
        work.swap(queue_);
        last = done_;
      }
      for (auto piece : work) hash_.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
      if (last) return;
    }
  }

  PackageHash& hash_;
  std::string_view pending_;  // receiving thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string_view> queue_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

// Packages from this size on are hashed on a thread of their own.
constexpr std::size_t kTrailingHashBytes = 4u << 20;

// One download, shared by its callbacks on the network thread and the step
// that ends it.
struct Transfer {
  Body body;
  std::uint64_t cap = 0;
  bool over_cap = false;
  bool out_of_memory = false;
  ProgressFn progress;
  std::optional<PackageHash> hash;  // fed every byte kept, as it arrives
  std::shared_ptr<const InstallControl> control;
  std::chrono::milliseconds interval{100};
  Clock::time_point last_report{};
  bool reported = false;
  std::uint64_t unreported = 0;
  std::optional<std::uint64_t> content_length;
  // Set while `hash` is fed on a thread of its own; after `body`, so it ends
  // before the blocks it reads go.
  std::unique_ptr<TrailingHasher> hasher;

  bool cancelled() const { return control && control->cancelled(); }

  // Feeds `hash` every byte of the body kept so far (before the body is
  // handed on or moved).
  void finish_hash() {
    if (hasher) hasher->finish();
    hasher.reset();
  }

  void report() {
    if (progress && unreported > 0) progress(unreported, content_length);
    unreported = 0;
    last_report = Clock::now();
    reported = true;
  }
};

// Keeps one piece of the body: false ends the transfer.
bool on_body(Transfer& t, std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  if (t.cancelled()) return false;
  if (t.body.size() + n > t.cap) {
    t.over_cap = true;
    return false;
  }
  // Large packages are hashed on a thread of their own from the point they
  // grow large; what came before was hashed here, in order.
  if (t.hash && !t.hasher && t.body.size() + n >= kTrailingHashBytes) {
    try {
      t.hasher = std::make_unique<TrailingHasher>(*t.hash);
    } catch (const std::exception&) {
      // No thread to spare: the bytes are hashed here as they come.
    }
  }
  const std::uint64_t announced = t.content_length.value_or(0);
  const std::uint64_t expected = announced > t.body.size() ? announced - t.body.size() : 0;
  const bool stored =
      t.body.append(data, n, std::min(expected, t.cap - t.body.size()), [&](const char* d, std::size_t k) {
        if (t.hasher)
          t.hasher->add(d, k);
        else if (t.hash)
          t.hash->update({reinterpret_cast<const std::uint8_t*>(d), k});
      });
  if (!stored) {
    t.out_of_memory = true;
    return false;
  }
  t.unreported += n;
  if (t.progress && (!t.reported || Clock::now() - t.last_report >= t.interval)) t.report();
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for child `pid` until `deadline`: true once it has ended (its status
// in `status`), false at the deadline. A pidfd wakes the wait the moment the
// child ends; where the kernel has none, it checks every 5 ms.
support::Result<bool> wait_for_exit(pid_t pid, Clock::time_point deadline, int& status) {
  const Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR)
      return support::fail("cannot wait for the installer: " + support::os_error_text(errno));
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd.fd >= 0) {
      pollfd ready{pidfd.fd, POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Opens the folder installers are written under, made here (mode 0700) when
// missing. It is opened without following a link, and used only when it is a
// folder of this user that nobody else can write to; an existing folder's
// mode is left as it is.
support::Result<int> open_updates_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return support::fail(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST)
    return support::fail(fmt::format("cannot create {}: {}", dir.string(), support::os_error_text(errno)));
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) {
    const int err = errno;
    struct stat st{};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0)
      return support::fail(S_ISLNK(st.st_mode) ? fmt::format("refused {}: it is a symbolic link", dir.string())
                                               : fmt::format("refused {}: it is not a folder", dir.string()));
    return support::fail(fmt::format("cannot open {}: {}", dir.string(), support::os_error_text(err)));
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0)
    return support::fail(fmt::format("cannot open {}: {}", dir.string(), support::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return support::fail(fmt::format("refused {}: it is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return support::fail(fmt::format("refused {}: it belongs to another user", dir.string()));
  if (made) {
    // Ours since the mkdir above: the umask may have taken our own bits.
    if (::fchmod(fd.fd, 0700) != 0)
      return support::fail(fmt::format("cannot set the mode of {}: {}", dir.string(), support::os_error_text(errno)));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return support::fail(fmt::format("refused {}: other users can write to it", dir.string()));
  }
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}

// A fresh folder "install-XXXXXX" (mode 0700) in the folder `dir_fd`: its
// name and an open descriptor of it.
support::Result<std::pair<std::string, int>> make_install_dir(int dir_fd, const std::filesystem::path& where) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    std::string name = "install-";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      break;
    }
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::pair<std::string, int>(std::move(name), fd);
    const int err = errno;
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    errno = err;
    break;
  }
  return support::fail(fmt::format("cannot create a folder in {}: {}", where.string(), support::os_error_text(errno)));
}

// Removes `name` in the folder `dir_fd` with what it holds, never following a
// link.
void remove_at(int dir_fd, const std::string& name, int depth = 0) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (depth < 16) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
          const std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) remove_at(::dirfd(d), n, depth + 1);
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
  }
  (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// Runs an operation begun with a start_* form to its end on the calling
// thread: the steps it spawns run here, in order, until `done` has come.
template <class R, class Start>
R wait_for(Start&& start) {
  struct Steps {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::optional<R> outcome;
  };
  auto steps = std::make_shared<Steps>();
  Spawn spawn = [steps](std::function<void()> step) {
    std::lock_guard<std::mutex> lock(steps->mutex);
    steps->queue.push_back(std::move(step));
    steps->wake.notify_one();
  };
  start(spawn, [steps](R outcome) {
    std::lock_guard<std::mutex> lock(steps->mutex);
    steps->outcome.emplace(std::move(outcome));
    steps->wake.notify_one();
  });
  std::unique_lock<std::mutex> lock(steps->mutex);
  for (;;) {
    steps->wake.wait(lock, [&] { return steps->outcome || !steps->queue.empty(); });
    if (steps->queue.empty()) return std::move(*steps->outcome);
    auto step = std::move(steps->queue.front());
    steps->queue.pop_front();
    lock.unlock();
    step();
    lock.lock();
  }
}

// What an update's signature file gives, checked before any byte is fetched.
struct CheckedSignature {
  PublicKey key;
  Signature sig;
};

class CurlEngine final : public Engine, public std::enable_shared_from_this<CurlEngine> {
 public:
  explicit CurlEngine(EngineOptions options) : options_(std::move(options)) {}

  support::Result<std::optional<UpdateInfo>> check() override {
    return wait_for<support::Result<std::optional<UpdateInfo>>>(
        [this](const Spawn& spawn, CheckDone done) { start_check(spawn, std::move(done)); });
  }

  void start_check(const Spawn& spawn, CheckDone done) override {
    auto current = parse_version(options_.current_version);
    if (!current) return done(support::fail("invalid running version: " + current.error()));
    if (options_.endpoints.empty()) return done(support::fail("no update endpoint is configured"));
    check_from(0, std::string(), spawn, std::move(done));
  }

  support::Status install(const UpdateInfo& update, const ProgressFn& progress,
                          const std::function<void()>& downloaded) override {
    InstallControl control;
    return install(update, progress, downloaded, control);
  }

  support::Status install(const UpdateInfo& update, const ProgressFn& progress, const std::function<void()>& downloaded,
                          InstallControl& control) override {
    // The caller's control outlives the wait.
    std::shared_ptr<InstallControl> borrowed(std::shared_ptr<void>(), &control);
    return wait_for<support::Status>([&](const Spawn& spawn, InstallDone done) {
      start_install(update, progress, downloaded, borrowed, spawn, std::move(done));
    });
  }

  void start_install(const UpdateInfo& update, ProgressFn progress, std::function<void()> downloaded,
                     std::shared_ptr<InstallControl> control, const Spawn& spawn, InstallDone done) override {
    auto checked = check_signature(update);
    if (!checked) return done(std::unexpected(checked.error()));
    // A hashed signature covers the BLAKE2b hash of the bytes, worked out
    // while they arrive; the check still runs before anything is written.
    auto t = std::make_shared<Transfer>();
    t->progress = std::move(progress);
    t->control = control;
    if (checked->sig.prehashed) t->hash.emplace();
    auto self = shared_from_this();
    fetch(update.url, options_.max_package_bytes, options_.download_timeout, t, spawn,
          [self, t, checked = std::move(*checked), control, downloaded = std::move(downloaded),
           done = std::move(done)](support::Result<Body> bytes) {
            done(self->verify_and_run(t, checked, std::move(bytes), *control, downloaded));
          });
  }

 private:
  // Tries the manifest endpoints from the `at`th on, in order.
  void check_from(std::size_t at, std::string last_error, const Spawn& spawn, CheckDone done) {
    if (at == options_.endpoints.size()) return done(support::fail(last_error));
    auto t = std::make_shared<Transfer>();
    auto self = shared_from_this();
    fetch(options_.endpoints[at], options_.max_manifest_bytes, options_.manifest_timeout, t, spawn,
          [self, at, spawn, done = std::move(done)](support::Result<Body> body) mutable {
            if (!body) return self->check_from(at + 1, body.error(), spawn, std::move(done));
            done(self->offered_update(body->text()));
          });
  }

  support::Result<std::optional<UpdateInfo>> offered_update(const std::string& manifest) const {
    auto current = parse_version(options_.current_version);
    if (!current) return support::fail("invalid running version: " + current.error());
    auto info = parse_manifest(manifest, options_.target);
    if (!info) return std::unexpected(info.error());
    auto offered = parse_version(info->version);
    if (!offered) return std::unexpected(offered.error());
    if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(*info));
  }

  // The key and signature for `update`, or why it must not be fetched.
  support::Result<CheckedSignature> check_signature(const UpdateInfo& update) const {
    // Never a version at or below the running one, whatever handed it here.
    auto current = parse_version(options_.current_version);
    auto offered = parse_version(update.version);
    if (!current) return support::fail("invalid running version: " + current.error());
    if (!offered) return std::unexpected(offered.error());
    if (compare_versions(*offered, *current) <= 0)
      return support::fail(
          fmt::format("version {} is not newer than the running {}", update.version, options_.current_version));
    // Fail closed before any byte is fetched when there is no usable key or
    // signature.
    if (options_.public_key.empty()) return support::fail("no public key is configured");
    auto key = parse_public_key(options_.public_key);
    if (!key) return std::unexpected(key.error());
    if (update.signature.empty()) return support::fail("the update has no signature");
    auto sig_file = base64_decode(update.signature);
    if (!sig_file) return support::fail("invalid signature: not Base64");
    auto sig = parse_signature(*sig_file);
    if (!sig) return std::unexpected(sig.error());
    // The manifest is not signed: the version it offers counts only when the
    // signed trusted comment names the same one, so that an old package
    // signed long ago cannot be offered again as a new version.
    if (auto trusted = verify_trusted_comment(*key, *sig); !trusted) return std::unexpected(trusted.error());
    auto signed_text = signed_version(sig->trusted_comment);
    if (!signed_text) return std::unexpected(signed_text.error());
    auto signed_ver = parse_version(*signed_text);
    if (!signed_ver) return std::unexpected(signed_ver.error());
    if (const int order = compare_versions(*signed_ver, *current); order == 0)
      return support::fail(
          fmt::format("the signed version {} is the running version {}", *signed_text, options_.current_version));
    else if (order < 0)
      return support::fail(
          fmt::format("the signed version {} is older than the running {}", *signed_text, options_.current_version));
    if (*signed_text != update.version)
      return support::fail(
          fmt::format("the signed version {} is not the offered version {}", *signed_text, update.version));

    return CheckedSignature{*key, std::move(*sig)};
  }

  // After the download: the signature check, then the installer.
  support::Status verify_and_run(const std::shared_ptr<Transfer>& t, const CheckedSignature& checked,
                                 support::Result<Body> bytes, InstallControl& control,
                                 const std::function<void()>& downloaded) {
    if (!bytes) return std::unexpected(bytes.error());
    if (t->hash) {
      auto verified = verify_prehashed(checked.key, checked.sig, t->hash->finish());
      if (!verified) return std::unexpected(verified.error());
    } else {
      // A signature over the bytes themselves needs them in one piece.
      const std::string whole = bytes->text();
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size());
      auto verified = verify_signature(checked.key, checked.sig, data);
      if (!verified) return std::unexpected(verified.error());
    }
    if (control.cancelled()) return support::fail(std::string(kCancelledText));
    if (downloaded) downloaded();
    return run_installer(*bytes, control);
  }

  // Starts the download of `address` into `t`; `done` gets the body or the
  // error in a step of `spawn` (an address refused at once: right here).
  void fetch(const std::string& address, std::uint64_t cap, std::chrono::milliseconds timeout,
             const std::shared_ptr<Transfer>& t, const Spawn& spawn, std::function<void(support::Result<Body>)> done) {
    auto url = support::Url::parse(address);
    if (!url) return done(support::fail(fmt::format("invalid update address `{}`: {}", address, url.error())));
    const std::string scheme = url->scheme();
    const bool loopback_http = scheme == "http" && options_.allow_http_loopback && is_loopback_host(url->hostname());
    if (scheme != "https" && !loopback_http)
      return done(support::fail(fmt::format("refused update address `{}`: only https is allowed", address)));

    t->cap = cap;
    t->interval = options_.progress_interval;
    namespace http = support::http;
    http::Request request;
    request.url = url->href();
    request.protocols = loopback_http ? "http" : "https";
    request.max_redirects = 5;
    // Every hop must be an address the first one could have been.
    request.screen_redirect = [allow = options_.allow_http_loopback](const std::string& next) {
      return refused_address(next, allow);
    };
    request.connect_timeout = options_.connect_timeout;
    request.total_timeout = timeout;
    // A transfer that receives nothing for this long has stalled; the total
    // time above still bounds one that trickles.
    request.stall_timeout = std::max(std::chrono::seconds(1), options_.stall_timeout);
    request.max_body_bytes = cap;
    request.user_agent = "kerno-updater";
    request.on_head = [t](long, std::optional<std::uint64_t> length) {
      t->content_length = length;
      return true;
    };
    request.on_body = [t](std::string_view bytes) { return on_body(*t, bytes); };
    request.keep_going = [t] { return !t->cancelled(); };
    // The hasher's last steps and the checks run in a step: not on the
    // network thread, which serves every other transfer meanwhile.
    http::Client::shared().start(
        std::move(request), [t, spawn, address, cap, done = std::move(done)](http::Response r) {
          spawn([t, address, cap, done, r = std::move(r)] { done(fetched(*t, address, cap, r)); });
        });
  }

  // The outcome of a finished download.
  static support::Result<Body> fetched(Transfer& t, const std::string& address, std::uint64_t cap,
                                       const support::http::Response& r) {
    namespace http = support::http;
    const long status = r.status;
    t.finish_hash();
    if (t.cancelled()) return support::fail(std::string(kCancelledText));
    if (t.out_of_memory) return support::fail(fmt::format("download of `{}` failed: out of memory", address));
    if (t.over_cap || r.failure == http::Failure::TooLarge)
      return support::fail(fmt::format("download of `{}` is larger than {} bytes", address, cap));
    if (!r.ok()) return support::fail(fmt::format("download of `{}` failed: {}", address, r.error_text()));
    if (status < 200 || status > 299)
      return support::fail(fmt::format("download of `{}` failed: server answered status {}", address, status));
    if (t.unreported > 0) t.report();  // the last one
    return std::move(t.body);
  }

  support::Result<std::filesystem::path> updates_dir() const {
    if (options_.updates_dir) return *options_.updates_dir;
    return default_updates_dir();
  }

  support::Status run_installer(const Body& bytes, InstallControl& control) {
    auto base = updates_dir();
    if (!base) return std::unexpected(base.error());
    auto folder = open_updates_dir(*base);
    if (!folder) return std::unexpected(folder.error());
    const Fd dir{*folder};
    auto made = make_install_dir(dir.fd, *base);
    if (!made) return std::unexpected(made.error());
    const Fd sub{made->second};
    auto result = write_and_run(sub.fd, *base / made->first, bytes, control);
    remove_at(dir.fd, made->first);
    return result;
  }

  support::Status write_and_run(int dir_fd, const std::filesystem::path& dir, const Body& bytes,
                                InstallControl& control) {
    const std::filesystem::path path = dir / "installer";
    int fd = ::openat(dir_fd, "installer", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return support::fail(fmt::format("cannot create {}: {}", path.string(), support::os_error_text(errno)));
    // Written a block at a time, each handed to the disk at once, so the disk
    // writes while the next block is copied and the fsync below has less left
    // to wait for. The fsync is what makes the file durable.
    off_t done = 0;
    int write_error = 0;
    bytes.each([&](const char* data, std::size_t size) {
      for (std::size_t at = 0; at < size;) {
        ssize_t n = ::write(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = n < 0 ? errno : EIO;
          return false;
        }
        (void)::sync_file_range(fd, done, n, SYNC_FILE_RANGE_WRITE);
        done += n;
        at += static_cast<std::size_t>(n);
      }
      return true;
    });
    if (write_error != 0) {
      ::close(fd);
      return support::fail(fmt::format("cannot write {}: {}", path.string(), support::os_error_text(write_error)));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
      return support::fail(fmt::format("cannot write {}: {}", path.string(), support::os_error_text(errno)));
    // The installer is started by its path: that path must still lead to the
    // folder made above.
    struct stat by_fd{};
    struct stat by_path{};
    if (::fstat(dir_fd, &by_fd) != 0 || ::lstat(dir.c_str(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
        by_fd.st_ino != by_path.st_ino)
      return support::fail(fmt::format("refused to run the installer: {} was replaced", dir.string()));
    // Past this point a cancel no longer stops the installation.
    if (!control.start_installer()) return support::fail(std::string(kCancelledText));

    // Started without a copy of this process (no fork of a large address
    // space), in a process group of its own so that a time-out ends whatever
    // it started too.
    const std::string program = path.string();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0)
      return support::fail("cannot start the installer: out of memory");
    if (::posix_spawnattr_init(&attributes) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return support::fail("cannot start the installer: out of memory");
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Only standard input, output and error: whatever else this process has
    // open (libraries' files, pipes, sockets) stays here.
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (spawned == 0) spawned = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (spawned == 0) spawned = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (spawned == 0) spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return support::fail("cannot start the installer: " + support::os_error_text(spawned));

    int status = 0;
    auto ended = wait_for_exit(pid, Clock::now() + options_.installer_timeout, status);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) {
      // Its process group (the installer and what it started), and the
      // installer itself should it have left that group.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return support::fail(fmt::format("installer did not finish within {} ms", options_.installer_timeout.count()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return support::ok();
    if (WIFEXITED(status)) return support::fail(fmt::format("installer exited with status {}", WEXITSTATUS(status)));
    return support::fail(fmt::format("installer was ended by signal {}", WTERMSIG(status)));
  }

  EngineOptions options_;
};

}  // namespace

support::Result<std::filesystem::path> default_updates_dir() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (auto home = support::home_dir()) {
    cache = *home / ".cache";
  } else {
    return support::fail("the cache folder cannot be found");
  }
  return cache / support::kAppIdentifier / "updates";
}

std::shared_ptr<Engine> make_engine(EngineOptions options) { return std::make_shared<CurlEngine>(std::move(options)); }

}  // namespace kerno::updater
