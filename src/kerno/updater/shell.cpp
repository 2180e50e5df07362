// The shell's side of the updater: runs the engine, keeps the offered update
// for installing, reports run events in order, and answers the update page.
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
  std::weak_ptr<Core> weak = weak_from_this();
  // A page asks through events; each request runs as a task and answers the
  // asking window only. Requests from any other window or from a remote page
  // are dropped.
  auto on_request = [weak](bool install) {
    return [weak, install](const NativeEvent& event) {
      auto core = weak.lock();
      if (!core) return;
      if (!core->is_updater_page(event.source)) {
        support::err_line(fmt::format("[kerno] update request from window `{}` ignored", event.source));
        return;
      }
      std::string asker = event.source;
      core->runtime().spawn(install ? "kerno-update-install" : "kerno-update-check", [weak, install, asker] {
        auto core = weak.lock();
        if (!core) return;
        if (install)
          (void)core->updater_install(asker);
        else
          (void)core->updater_check(asker);
      });
    };
  };
  listen(kCheckEvent, on_request(false));
  listen(kInstallEvent, on_request(true));
}

bool Core::is_updater_page(const std::string& label) {
  if (updater_window_.empty() || label != updater_window_) return false;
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

Result<std::optional<updater::UpdateInfo>> Core::updater_check(const std::optional<std::string>& asker) {
  using Kind = updater::UpdaterEvent::Kind;
  auto answer = [&](const std::string& event, const json& payload) {
    if (asker) (void)emit(event, payload, std::nullopt, *asker);
  };
  Result<std::optional<updater::UpdateInfo>> result = fail("the updater is not configured");
  if (updater_engine_) {
    if (!catch_panic("updater check", [&] { result = updater_engine_->check(); }))
      result = fail("the update check failed unexpectedly");
  }
  updater::UpdaterEvent ev;
  if (!result) {
    ev.kind = Kind::Error;
    ev.error = result.error();
    post_updater_event(ev);
    answer(kStatusEvent, error_payload(result.error()));
    return result;
  }
  if (!*result) {
    ev.kind = Kind::AlreadyUpToDate;
    post_updater_event(ev);
    answer(kStatusEvent, status_payload("UPTODATE"));
    return result;
  }
  const updater::UpdateInfo& info = **result;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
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
  manifest["date"] = info.date_text();
  manifest["notes"] = info.notes ? *info.notes : std::string();
  answer(kAvailableEvent, manifest);
  return result;
}

Status Core::updater_install(const std::optional<std::string>& asker) {
  using Kind = updater::UpdaterEvent::Kind;
  auto answer = [&](const json& payload) {
    if (asker) (void)emit(kStatusEvent, payload, std::nullopt, *asker);
  };
  auto failed = [&](const std::string& error) -> Status {
    updater::UpdaterEvent ev;
    ev.kind = Kind::Error;
    ev.error = error;
    post_updater_event(ev);
    answer(error_payload(error));
    return fail(error);
  };
  if (!updater_engine_) return failed("the updater is not configured");
  std::optional<updater::UpdateInfo> update;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    update = kept_update_;
  }
  if (!update) return failed("no update to install: check for one first");
  if (installing_.exchange(true)) return failed("an update is already being installed");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};

  updater::UpdaterEvent pending;
  pending.kind = Kind::Pending;
  post_updater_event(pending);
  answer(status_payload("PENDING"));

  std::uint64_t transferred = 0;
  auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    updater::UpdaterEvent ev;
    ev.kind = Kind::DownloadProgress;
    ev.chunk_length = chunk;
    ev.content_length = total;
    post_updater_event(ev);
    transferred = chunk > UINT64_MAX - transferred ? UINT64_MAX : transferred + chunk;
    answer(json{{"status", "DOWNLOADING"}, {"data", {{"transferred", transferred}, {"total", total.value_or(0)}}}});
  };
  auto downloaded = [&] {
    updater::UpdaterEvent ev;
    ev.kind = Kind::Downloaded;
    post_updater_event(ev);
  };
  auto control = std::make_shared<updater::InstallControl>();
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    install_control_ = control;
    install_asker_ = asker.value_or(std::string());
  }
  struct Forget {
    Core& core;
    ~Forget() {
      std::lock_guard<std::mutex> lock(core.updater_mutex_);
      core.install_control_.reset();
      core.install_asker_.clear();
    }
  } forget{*this};
  Status installed = fail("the installation failed unexpectedly");
  if (!catch_panic("updater install",
                   [&] { installed = updater_engine_->install(*update, progress, downloaded, *control); }))
    installed = fail("the installation failed unexpectedly");
  if (!installed) return failed(installed.error());
  updater::UpdaterEvent done;
  done.kind = Kind::Updated;
  post_updater_event(done);
  answer(status_payload("DONE"));
  // The asking window closed after the installer had started: nobody is left
  // to ask for the relaunch, and the old process must not run on over the
  // replaced files.
  if (control->cancel_requested()) restart();
  return ok();
}

void Core::cancel_install_of(const std::string& label) {
  std::shared_ptr<updater::InstallControl> control;
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    if (label.empty() || label != install_asker_) return;
    control = install_control_;
  }
  if (control) (void)control->cancel();
}

void Core::restart() {
  restart_ = true;
  exit(0);
}

}  // namespace kerno
