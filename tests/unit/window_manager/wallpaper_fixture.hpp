/*
 * Sets up a simulated desktop for the wallpaper card. CardShell points XDG_DATA_HOME at a fresh
 * temporary folder, starts an ImageServer on loopback and builds the Shell. It then configures a
 * report queue under that folder and registers WallpaperSettings and, unless turned off, a
 * WallpaperContext whose registry aliases the shell state's window_managers. Settings aim both
 * images at the server and allow loopback http, so every download stays on this machine; a test
 * swaps paper1_url to pick one of the server's fault routes. Tests drive the card through run and
 * run_later, which spawn a task and settle the desktop in rounds until it reports. Teardown runs
 * in reverse order: shell, then server, then environment, then folder.
 */
#pragma once
// The price card on a simulated desktop: main, the card's context with
// AppState's registry, a data home and report queue of the test's own, and
// a loopback image server whose answers each case picks.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "fixture.hpp"
#include "kerno/log.hpp"
#include "support/json.hpp"
#include "test_common/loopback_server.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "zmr_report/zmr_report.hpp"

namespace wmtest {

namespace wp = marovia::window_manager::managers;
namespace zmr = marovia::zmr_report;
using Lines = std::vector<std::string>;

// The card's warning lines while it lives (logged from any thread).
class WarningCapture {
 public:
  // The lambda copies the shared_ptr, which the default member initializer has filled before this
  // body runs, so a record logged on another thread while the capture is being destroyed still
  // writes into live State.
  WarningCapture() {
    kerno::log::set_logger(
        [state = state_](const kerno::log::Record& r) {
          // Only Warn records of the wallpaper target are kept; every other record returns before
          // the lock is taken.
          if (r.target != wp::kWallpaperLogTarget || r.level != kerno::log::Level::Warn) return;
          std::lock_guard<std::mutex> lock(state->mutex);
          state->lines.push_back(r.message);
        },
        kerno::log::Level::Info);
  }
  // Removes the logger so records from later tests never reach this State.
  ~WarningCapture() { kerno::log::clear_logger(); }
  // Copying is deleted because each copy's destructor would clear the one logger for the whole
  // process.
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  // Returns a copy made under the lock, so the caller can compare it while the card goes on
  // logging.
  Lines lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    Lines lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A PNG as the simulated desktop's decoder takes it: the signature, an IHDR
// chunk filled with `tag`, and IEND.
inline std::string png_bytes(char tag) {
  // The length field says 13, and 17 tag bytes fill those 13 plus the chunk's 4-byte check value,
  // so the image is 8+4+4+17+4+4+4 = 45 bytes and differs only by its tag.
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0d", 4) + "IHDR" + std::string(17, tag) +
         std::string(4, '\0') + "IEND" + "\xae\x42\x60\x82";
}

// Serves /paper1.png and /paper2.png, and the faults a download must refuse.
struct ImageServer {
  // Declared before server so the reference binds to a member that is already constructed; port
  // stays 0 until start.
  test::LoopbackServer loopback;
  httplib::Server& server = loopback.http;
  int port = 0;
  // Read by the stalled route's provider on a server thread and set by the destructor, hence
  // atomic.
  std::atomic<bool> stop_stalling{false};

  ImageServer() {
    // Each image route uses its own tag, so a test can tell which image was saved.
    server.Get("/paper1.png",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(png_bytes('1'), "image/png"); });
    server.Get("/paper2.png",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(png_bytes('2'), "image/png"); });
    server.Get("/missing.png", [](const httplib::Request&, httplib::Response& res) {
      // A 404 carrying a valid PNG body: the status alone has to make the download fail.
      res.status = 404;
      res.set_content(png_bytes('4'), "image/png");  // even a PNG body does not count
    });
    // Bodies that start like a PNG and do not decode as one.
    server.Get("/noise.png", [](const httplib::Request&, httplib::Response& res) {
      // Only the 8-byte signature is right; the rest cannot pass for a header.
      res.set_content(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, '\x5a'), "image/png");
    });
    server.Get("/half.png", [](const httplib::Request&, httplib::Response& res) {
      // The 45-byte image cut to its first 22 bytes, inside the IHDR data.
      const std::string whole = png_bytes('1');
      res.set_content(whole.substr(0, whole.size() / 2), "image/png");
    });
    server.Get("/page.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>error</body></html>", "text/html");
    });
    server.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
      // 45 + 53477376 bytes, over the 52428800-byte cap that the download test expects in its
      // error.
      res.set_content(png_bytes('h') + std::string(51u * 1024 * 1024, 'x'), "image/png");
    });
    server.Get("/stalled.png", [this](const httplib::Request&, httplib::Response& res) {
      // Announces 1 MiB. The first call writes the 45-byte head; a later call waits at most 500 x
      // 10 ms = 5 s, or until stop_stalling, then returns false, so the body ends far short of its
      // announced length.
      res.set_content_provider(1u << 20, "image/png", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          auto head = png_bytes('s');
          sink.write(head.data(), head.size());
          return true;
        }
        // Nothing more until the test ends (bounded).
        for (int i = 0; i < 500 && !stop_stalling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    server.Get("/away.png", [](const httplib::Request&, httplib::Response& res) {
      // Redirects to plain http on a host off this machine, which loopback permission does not
      // cover.
      res.set_redirect("http://images.example.com/paper1.png");
    });
    // A relative redirect, so it stays on this loopback server.
    server.Get("/hop.png", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/paper2.png"); });
    // Started only after every route is registered; the returned port goes into every address
    // url() builds.
    port = loopback.start();
  }
  ~ImageServer() {
    // Set before stop so a stalled provider gives up within about 10 ms instead of holding stop
    // for up to 5 s.
    stop_stalling = true;
    loopback.stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Used both as the context's env_interval_url and as the default interval argument of open_command
// and the router calls, so both checks see the same address.
inline const char* kEnvInterval = "https://gold.qelt.com/release/keltwin/interval";

struct CardShell {
  std::filesystem::path folder;
  std::unique_ptr<Shell> shell;
  std::shared_ptr<wp::WallpaperContext> context;
  std::shared_ptr<wp::WallpaperSettings> settings;
  std::unique_ptr<ImageServer> images;
  std::string saved_data_home;

  // Order matters: the server must run before settings take its addresses, and the queue and
  // settings must be managed before main starts.
  explicit CardShell(std::vector<kerno::Monitor> monitors = {}, bool with_main = true, bool with_context = true) {
    char tmpl[] = "/tmp/marovia-card-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl has to be a writable array.
    folder = mkdtemp(tmpl);
    // An unset variable leaves saved_data_home empty, and the destructor then unsets it again.
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data_home = d;
    // The card's cache, cache(), lands under folder/data and is removed with the folder.
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    images = std::make_unique<ImageServer>();
    shell = std::make_unique<Shell>(std::move(monitors));
    zmr::QueueConfig config;
    config.folder = folder / "zmr";
    // The queue folder sits in this test's folder, so records() never sees another test's reports.
    zmr::configure_report_queue(shell->app, config);
    settings = std::make_shared<wp::WallpaperSettings>(wp::WallpaperSettings::defaults());
    settings->paper1_url = images->url("/paper1.png");
    settings->paper2_url = images->url("/paper2.png");
    settings->limits.allow_http_loopback = true;  // as the local environment's stand-in portal
    // This file is never created, so a restore with no saved path and no default falls through to
    // a plain colour unless a test sets its own candidates.
    settings->default_candidates = {(folder / "none.jpg").string()};
    shell->app.manage(settings);
    if (with_context) {
      context = std::make_shared<wp::WallpaperContext>();
      // An aliasing shared_ptr: it shares ownership of shell->state while pointing at its
      // window_managers field, so the field lives as long as the context holds it.
      context->registry =
          std::shared_ptr<marovia::window_manager::RegistryField>(shell->state, &shell->state->window_managers);
      context->env_interval_url = kEnvInterval;
      shell->app.manage(context);
    }
    // No desktop default at the start, so a restore reaches the candidates.
    desk().set_default_wallpaper(std::nullopt);
    // with_main false leaves no main window, for the tests of the no-main paths.
    if (with_main) shell->main(false);
  }
  ~CardShell() {
    // The shell goes first, taking its windows and tasks that may still be talking to the image
    // server, then the server.
    shell.reset();
    images.reset();
    if (saved_data_home.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::filesystem::remove_all(folder, ec);
  }
  hl::Desktop& desk() { return *shell->desk; }
  const kerno::App& app() { return shell->app; }
  bool has(const std::string& label) { return desk().has_window(label); }
  long cards() {
    auto labels = desk().labels();
    // A count above 1 means an opening left the old card beside the new one.
    return std::count(labels.begin(), labels.end(), wp::kWallpaperLabel);
  }
  hl::SimWindow card() { return desk().window(wp::kWallpaperLabel); }
  std::filesystem::path cache() { return folder / "data" / "com.qelt.tollvane"; }

  // Runs `body` as a task and settles; its status.
  kerno::Status task(std::function<kerno::Status()> body) {
    // Starts as a failure, so a task that has not run by the end of settle reports "did not run".
    auto result = std::make_shared<kerno::Status>(kerno::fail("did not run"));
    shell->app.spawn("test_task", [body = std::move(body), result] { *result = body(); });
    shell->desk->settle();
    return *result;
  }
  // A task body run to its end through every pause.
  kerno::Status run(std::function<kerno::Status()> body) {
    auto result = std::make_shared<std::optional<kerno::Status>>();
    shell->app.spawn("test_task", [body = std::move(body), result] { *result = body(); });
    // At most 50 rounds of 100 ms, 5 s in all; an optional still empty then gives "did not
    // finish".
    for (int i = 0; i < 50 && !*result; ++i) shell->settle_after(100ms);
    return result->value_or(kerno::fail("did not finish"));
  }
  // A task that begins a body which ends later, through `done` (in a task
  // of its own), run through every pause to that end.
  kerno::Status run_later(std::function<void(std::function<void(kerno::Status)>)> body) {
    auto result = std::make_shared<std::optional<kerno::Status>>();
    shell->app.spawn("test_task", [body = std::move(body), result] {
      // done may be called later from a task of its own; the loop below waits for it to fill
      // result.
      body([result](kerno::Status status) { *result = std::move(status); });
    });
    for (int i = 0; i < 50 && !*result; ++i) shell->settle_after(100ms);
    return result->value_or(kerno::fail("did not finish"));
  }
  kerno::Status open_command(const std::string& mode, const std::string& interval = kEnvInterval) {
    return run_later([this, mode, interval](std::function<void(kerno::Status)> done) {
      wp::open_wallpaper_with_manager(shell->app, mode, interval, std::move(done));
    });
  }
  void open_url(const std::string& url) {
    auto done = run_later([this, url](std::function<void(kerno::Status)> done) {
      // The router's completion carries no status, so success here only means the handling
      // finished.
      wp::handle_wallpaper_url(shell->app, url, kEnvInterval, [done] { done(kerno::ok()); });
    });
    EXPECT_TRUE(done) << url << ": " << done.error();
  }
  kerno::Status close_command() {
    return run([this] { return wp::close_wallpaper_with_manager(shell->app); });
  }
  bool registered() {
    auto guard = shell->state->window_managers.lock_anyway();
    // The registry holds an optional; the card counts as registered only when it is present and
    // has the wallpaper label.
    return guard->has_value() && (*guard)->managers.count(wp::kWallpaperLabel) > 0;
  }
  Lines records() {
    auto service = zmr::init_report_queue(shell->app);
    // A queue that cannot start yields one line with its error, so the caller's comparison fails
    // and shows why.
    if (!service) return {"no queue: " + service.error()};
    Lines out;
    auto items = (*service)->queue.lock_anyway();
    for (const auto& item : *items) {
      // The app start record is skipped, so tests see only the card's own reports.
      if (item.payload.value("code", "") == "app_start_success") continue;
      out.push_back(item.payload.dump());
    }
    return out;
  }
  std::string file(const std::filesystem::path& p) {
    // A missing file reads as an empty string rather than failing.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace wmtest
