// The shell's side of the updater: runs the engine, keeps the offered update
// for installing, reports run events in order, and answers the update page.
#include <future>

#include <fmt/format.h>

#include "kerno/core.hpp"
#include "kerno/panic.hpp"
#include "support/console.hpp"

namespace kerno {
namespace {

constexpr const char* kCheckEvent = "kerno://update";
constexpr const char* kInstallEvent = "kerno://update-install";
constexpr const char* kAvailableEvent = "kerno://update-available";
constexpr const char* kStatusEvent = "kerno://update-status";

json status_payload(const char* status) { return json{{"status", status}}; }
json error_payload(const std::string& error) { return json{{"status", "ERROR"}, {"error", error}}; }

}  // namespace

void Core::set_package_version(std::string version) { package_version_ = std::move(version); }

void Core::set_updater(std::shared_ptr<updater::Engine> engine, std::string page_window) {
  updater_engine_ = std::move(engine);
  updater_window_ = std::move(page_window);
  // weak_from_this is empty unless the Core is owned by a shared_ptr, and then every request would
  // be dropped at lock.
  std::weak_ptr<Core> weak = weak_from_this();
  // A page asks through events; each request runs as a task and answers the
  // asking window only. Requests from any other window or from a remote page
  // are dropped.
  auto on_request = [weak](bool install) {
    return [weak, install](const NativeEvent& event) {
      // Only a weak pointer is held, so a listener does not keep the Core alive; once the Core is
      // gone, requests are ignored.
      auto core = weak.lock();
      if (!core) return;
      if (!core->is_updater_page(event.source)) {
        support::err_line(fmt::format("[kerno] update request from window `{}` ignored", event.source));
        return;
      }
      // The label is copied because the task outlives the event; the task answers that window
      // only.
      std::string asker = event.source;
      // No done callback is passed, so the outcome reaches the page only through the status and
      // available events.
      core->runtime().spawn(install ? "kerno-update-install" : "kerno-update-check", [weak, install, asker] {
        auto core = weak.lock();
        if (!core) return;
        if (install)
          core->start_updater_install(asker, {});
        else
          core->start_updater_check(asker, {});
      });
    };
  };
  listen(kCheckEvent, on_request(false));
  listen(kInstallEvent, on_request(true));
}

bool Core::is_updater_page(const std::string& label) {
  // Two tests: the label must be the configured page window, and that window's current URL must
  // start with the app origin followed by '/', so a page navigated elsewhere loses access. With no
  // updater window configured, nothing matches.
  if (updater_window_.empty() || label != updater_window_) return false;
  // The window lookup runs through call_main, on the main thread; a missing window yields an error
  // and so a refusal.
  auto url = call_main<Result<std::string>>([&]() -> Result<std::string> {
    if (!has_window(label)) return fail(window_not_found_text(label));
    return backend_->url(label);
  });
  if (!url) return false;
  const std::string origin = std::string(kAppOrigin) + "/";
  return url->compare(0, origin.size(), origin) == 0;
}

void Core::post_updater_event(updater::UpdaterEvent event) {
  std::weak_ptr<Core> weak = weak_from_this();
  // The event is moved into the posted task and sent from the loop, not from the caller's thread;
  // if the Core is gone by then, it is dropped.
  auto posted = post([weak, event = std::move(event)] {
    auto core = weak.lock();
    if (!core) return;
    RunEvent run;
    run.kind = RunEvent::Kind::Updater;
    run.updater = event;
    core->send_run_event(run);
  });
  (void)posted;  // the loop has ended: nobody is left to tell
}

namespace {

// One engine operation begun by the shell: its steps run as tasks, a panic
// in any of them ends it with `unexpected`, and its end comes once.
template <class R>
struct EngineRun {
  // Set by whichever end comes first, the engine's done or a panic in a step; the exchange lets
  // only that one call finish.
  std::atomic<bool> ended{false};
  std::function<void(R)> finish;
};

template <class R>
updater::Spawn engine_steps(std::weak_ptr<Core> weak, std::shared_ptr<EngineRun<R>> run, const char* where,
                            std::string unexpected) {
  return [weak, run, where, unexpected](std::function<void()> step) {
    auto core = weak.lock();
    if (!core) return;
    core->runtime().spawn("kerno-updater-step", [run, where, unexpected, step = std::move(step)] {
      // catch_panic returns false when the step panicked; the run then ends with `unexpected`
      // unless it had already ended.
      if (!catch_panic(where, step) && !run->ended.exchange(true)) run->finish(fail(unexpected));
    });
  };
}

// Begins `start` with the steps above; `finish` gets its outcome once. The
// run time counts the operation as work until then.
template <class R, class Start>
void run_engine(Core& core, const char* where, std::string unexpected, Start&& start, std::function<void(R)> finish) {
  auto run = std::make_shared<EngineRun<R>>();
  // Paired with end_outside_work in the finish wrapper, so the run time counts the operation until
  // its outcome is delivered; if the Core is gone by then, the end is not recorded.
  core.runtime().begin_outside_work();
  std::weak_ptr<Core> weak = core.weak_from_this();
  run->finish = [weak, finish = std::move(finish)](R outcome) {
    finish(std::move(outcome));
    if (auto core = weak.lock()) core->runtime().end_outside_work();
  };
  const updater::Spawn spawn = engine_steps<R>(weak, run, where, unexpected);
  // once is what the engine receives as done: the first of it and a step panic wins, and any later
  // outcome is dropped.
  auto once = [run](R outcome) {
    if (!run->ended.exchange(true)) run->finish(std::move(outcome));
  };
  // A panic in start itself, before any step is spawned, ends the run the same way.
  if (!catch_panic(where, [&] { start(spawn, once); })) once(fail(unexpected));
}

// Waits for an operation begun with a start_updater_* form.
template <class R, class Start>
R wait_for(Start&& start) {
  auto outcome = std::make_shared<std::promise<R>>();
  auto future = outcome->get_future();
  // start runs before the wait, so references its lambda captures stay valid; future.get blocks
  // the calling thread until done fires, from whichever thread the engine ends on.
  start([outcome](R r) { outcome->set_value(std::move(r)); });
  return future.get();
}

}  // namespace

Result<std::optional<updater::UpdateInfo>> Core::updater_check(const std::optional<std::string>& asker) {
  return wait_for<Result<std::optional<updater::UpdateInfo>>>(
      [&](updater::CheckDone done) { start_updater_check(asker, std::move(done)); });
}

Status Core::updater_install(const std::optional<std::string>& asker) {
  return wait_for<Status>([&](updater::InstallDone done) { start_updater_install(asker, std::move(done)); });
}

void Core::start_updater_check(const std::optional<std::string>& asker, updater::CheckDone done) {
  std::weak_ptr<Core> weak = weak_from_this();
  auto checked = [weak, asker, done = std::move(done)](Result<std::optional<updater::UpdateInfo>> result) {
    auto core = weak.lock();
    // The report goes out before done, so events and page answers come before a waiting caller
    // wakes.
    if (core) core->report_check(asker, result);
    if (done) done(std::move(result));
  };
  // Without an engine, the failure is reported and done is called at once, and no outside work is
  // begun.
  if (!updater_engine_) return checked(fail("the updater is not configured"));
  run_engine<Result<std::optional<updater::UpdateInfo>>>(
      *this, "updater check", "the update check failed unexpectedly",
      [engine = updater_engine_](const updater::Spawn& spawn, updater::CheckDone done) {
        engine->start_check(spawn, std::move(done));
      },
      std::move(checked));
}

void Core::report_check(const std::optional<std::string>& asker,
                        const Result<std::optional<updater::UpdateInfo>>& result) {
  using Kind = updater::UpdaterEvent::Kind;
  auto answer = [&](const std::string& event, const json& payload) {
    // Only a request from a page has an asker; a call without one emits no page event but still
    // posts run events.
    if (asker) (void)emit(event, payload, std::nullopt, asker);
  };
  updater::UpdaterEvent ev;
  if (!result) {
    ev.kind = Kind::Error;
    ev.error = result.error();
    post_updater_event(ev);
    answer(kStatusEvent, error_payload(result.error()));
    return;
  }
  if (!*result) {
    ev.kind = Kind::AlreadyUpToDate;
    post_updater_event(ev);
    answer(kStatusEvent, status_payload("UPTODATE"));
    return;
  }
  const updater::UpdateInfo& info = **result;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    // Kept under the mutex for start_updater_install, which installs only what a check last
    // offered; a later check that fails or finds nothing leaves it in place.
    kept_update_ = info;
  }
  ev.kind = Kind::UpdateAvailable;
  ev.version = info.version;
  ev.date = info.pub_date;
  ev.body = info.notes;
  post_updater_event(ev);
  json manifest = json::object();
  manifest["version"] = info.version;
  if (info.name) manifest["name"] = *info.name;
  // The date is "Unknown date" when pub_date is absent, and missing notes become an empty string.
  manifest["date"] = info.date_text();
  manifest["notes"] = info.notes ? *info.notes : std::string();
  answer(kAvailableEvent, manifest);
}

void Core::start_updater_install(const std::optional<std::string>& asker, updater::InstallDone done) {
  using Kind = updater::UpdaterEvent::Kind;
  std::weak_ptr<Core> weak = weak_from_this();
  // Answers the asking window, from any thread.
  auto answer = [weak, asker](const json& payload) {
    auto core = weak.lock();
    if (core && asker) (void)core->emit(kStatusEvent, payload, std::nullopt, asker);
  };
  // done is captured by reference because failed is called only before done is moved into
  // installed below.
  auto failed = [this, answer, &done](const std::string& error) {
    updater::UpdaterEvent ev;
    ev.kind = Kind::Error;
    ev.error = error;
    post_updater_event(ev);
    answer(error_payload(error));
    if (done) done(fail(error));
  };
  if (!updater_engine_) return failed("the updater is not configured");
  std::optional<updater::UpdateInfo> update;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    update = kept_update_;
  }
  if (!update) return failed("no update to install: check for one first");
  // The exchange both tests and sets the flag, so of two concurrent installs only one proceeds;
  // installed clears it.
  if (installing_.exchange(true)) return failed("an update is already being installed");

  updater::UpdaterEvent pending;
  pending.kind = Kind::Pending;
  post_updater_event(pending);
  answer(status_payload("PENDING"));

  // Reports come from the transfer's thread, the last from a step: one at a
  // time, never at once.
  auto transferred = std::make_shared<std::uint64_t>(0);
  auto progress = [this, answer, transferred](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    updater::UpdaterEvent ev;
    ev.kind = Kind::DownloadProgress;
    ev.chunk_length = chunk;
    ev.content_length = total;
    post_updater_event(ev);
    *transferred = chunk > UINT64_MAX - *transferred ? UINT64_MAX : *transferred + chunk;
    // An unknown content length is sent as a total of 0.
    answer(json{{"status", "DOWNLOADING"}, {"data", {{"transferred", *transferred}, {"total", total.value_or(0)}}}});
  };
  auto downloaded = [this] {
    updater::UpdaterEvent ev;
    ev.kind = Kind::Downloaded;
    post_updater_event(ev);
  };
  auto control = std::make_shared<updater::InstallControl>();
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    // Published so cancel_install_of can find this installation by the asking window's label; a
    // run without an asker stores an empty label, which cancel_install_of never matches.
    install_control_ = control;
    install_asker_ = asker.value_or(std::string());
  }
  auto installed = [weak, answer, control, done = std::move(done)](Status result) {
    auto core = weak.lock();
    if (core) {
      if (result) {
        updater::UpdaterEvent ended;
        ended.kind = Kind::Updated;
        core->post_updater_event(ended);
        answer(status_payload("DONE"));
      } else {
        updater::UpdaterEvent ev;
        ev.kind = Kind::Error;
        ev.error = result.error();
        core->post_updater_event(ev);
        answer(error_payload(result.error()));
      }
      {
        std::lock_guard<std::mutex> lock(core->updater_mutex_);
        core->install_control_.reset();
        core->install_asker_.clear();
      }
      // Cleared only after the reports, so a new install request is refused until this run has
      // reported its end.
      core->installing_ = false;
    }
    // Taken before done runs, and the restart waits until done has returned.
    const bool relaunch = result && control->cancel_requested();
    if (done) done(std::move(result));
    // The asking window closed after the installer had started: nobody is
    // left to ask for the relaunch, and the old process must not run on over
    // the replaced files.
    if (core && relaunch) core->restart();
  };
  run_engine<Status>(
      *this, "updater install", "the installation failed unexpectedly",
      [engine = updater_engine_, update = std::move(*update), progress, downloaded, control](
          const updater::Spawn& spawn, updater::InstallDone done) {
        engine->start_install(update, progress, downloaded, control, spawn, std::move(done));
      },
      std::move(installed));
}

void Core::cancel_install_of(const std::string& label) {
  std::shared_ptr<updater::InstallControl> control;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    if (label.empty() || label != install_asker_) return;
    control = install_control_;
  }
  // cancel is called outside the lock, and its result, whether it stopped the installation, is not
  // needed here.
  if (control) (void)control->cancel();
}

void Core::restart() {
  restart_ = true;
  exit(0);
}

}  // namespace kerno
