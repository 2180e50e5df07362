#pragma once
// The shell's updater: the manifest it reads, the events it reports, and the
// engine that checks, downloads, verifies and installs. The shell (App) runs
// an engine and turns what it does into run events and page status events;
// tests hand the shell a scripted engine instead of the real one.
//
// Manifest (JSON, at most 64 KiB, no repeated keys):
//   {"version": "1.0.30", "name": "...", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// name, notes and pub_date may be left out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kerno::updater {

inline constexpr std::string_view kUnknownDate = "Unknown date";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// One update the manifest offers for this platform.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> name;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given, only when valid RFC 3339
  std::string url;
  std::string signature;  // Base64 of the .minisig file
  // pub_date, or "Unknown date".
  std::string date_text() const { return pub_date ? *pub_date : std::string(kUnknownDate); }
};

struct UpdaterEvent {
  enum class Kind { UpdateAvailable, Pending, DownloadProgress, Downloaded, Updated, AlreadyUpToDate, Error };
  Kind kind = Kind::Pending;
  std::string version;                          // UpdateAvailable
  std::optional<std::string> date;              // UpdateAvailable: the release date, when known
  std::optional<std::string> body;              // UpdateAvailable: the notes
  std::uint64_t chunk_length = 0;               // DownloadProgress
  std::optional<std::uint64_t> content_length;  // DownloadProgress
  std::string error;                            // Error
};

// True for RFC 3339 date-time texts such as "2026-01-02T03:04:05.5+08:00".
bool is_rfc3339(std::string_view text);

// Reads a manifest for `target`. Errors name the fault.
support::Result<UpdateInfo> parse_manifest(std::string_view text, std::string_view target);

// (chunk length, content length) of downloaded bytes.
using ProgressFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

inline constexpr std::string_view kCancelledText = "the update was cancelled";

// Lets the shell stop an installation from another thread. A cancel that
// comes before the installer starts ends the download (or the writing) and
// removes what was received; once the installer has started, it runs to its
// end.
class InstallControl {
 public:
  // True when this ended the installation, false when the installer had
  // already started (or a cancel came before).
  bool cancel() {
    requested_ = true;
    int running = kRunning;
    return state_.compare_exchange_strong(running, kCancelled);
  }
  bool cancelled() const { return state_.load() == kCancelled; }
  // True once cancel() was called, whatever it could still stop.
  bool cancel_requested() const { return requested_.load(); }
  // The engine, right before it starts the installer: false when cancelled.
  bool start_installer() {
    int running = kRunning;
    return state_.compare_exchange_strong(running, kInstalling);
  }

 private:
  static constexpr int kRunning = 0, kCancelled = 1, kInstalling = 2;
  std::atomic<int> state_{kRunning};
  std::atomic<bool> requested_{false};
};

// Runs one step of an engine's work as a task of the caller's (a verify, a
// write, the installer's run), from whichever thread a transfer ended on.
using Spawn = std::function<void(std::function<void()> step)>;
using CheckDone = std::function<void(support::Result<std::optional<UpdateInfo>>)>;
using InstallDone = std::function<void(support::Status)>;

class Engine {
 public:
  virtual ~Engine() = default;
  // Fetches and reads the manifest: the offered update when it is newer
  // than the running version, none when the running one is as new.
  virtual support::Result<std::optional<UpdateInfo>> check() = 0;
  // Downloads `update`, verifies it, and runs its installer. `progress`
  // reports downloaded chunks; `downloaded` runs once the bytes are verified,
  // before the installer starts.
  virtual support::Status install(const UpdateInfo& update, const ProgressFn& progress,
                                  const std::function<void()>& downloaded) = 0;
  // As above, stopped by `control` (an engine that cannot stop runs to its
  // end).
  virtual support::Status install(const UpdateInfo& update, const ProgressFn& progress,
                                  const std::function<void()>& downloaded, InstallControl& control) {
    (void)control;
    return install(update, progress, downloaded);
  }
  // check() and install() begun without waiting: each returns at once, and
  // a wait on the network holds no thread of the caller's. `done` gets the
  // outcome once, in a step run by `spawn` or on the calling thread; so do
  // `downloaded` and the last progress report (the others come from the
  // transfer's thread). These defaults run the waiting forms on the calling
  // thread.
  virtual void start_check(const Spawn& spawn, CheckDone done) {
    (void)spawn;
    done(check());
  }
  virtual void start_install(const UpdateInfo& update, ProgressFn progress, std::function<void()> downloaded,
                             std::shared_ptr<InstallControl> control, const Spawn& spawn, InstallDone done) {
    (void)spawn;
    done(install(update, progress, downloaded, *control));
  }
};

struct EngineOptions {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string public_key;              // Base64 of the minisign .pub file
  std::string current_version;
  std::string target = "linux-x86_64";
  std::size_t max_manifest_bytes = kMaxManifestBytes;
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
  // A transfer that receives no byte for this long fails.
  std::chrono::seconds stall_timeout{30};
  // An installer still running after this is killed with everything it
  // started (its process group).
  std::chrono::milliseconds installer_timeout{10 * 60 * 1000};
  std::chrono::milliseconds progress_interval{100};
  // Tests only: plain http to a loopback address.
  bool allow_http_loopback = false;
  // Where installers are written; none: $XDG_CACHE_HOME (else ~/.cache) /
  // com.qelt.tollvane / updates.
  std::optional<std::filesystem::path> updates_dir;
};

// The real engine: libcurl (https only, certificates checked), minisign
// signatures, installers run by execve.
std::shared_ptr<Engine> make_engine(EngineOptions options);

// The folder installers are written under when EngineOptions gives none.
support::Result<std::filesystem::path> default_updates_dir();

}  // namespace kerno::updater
