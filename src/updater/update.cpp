/*
 * Drives the update check and reacts to the updater's events. check_auto_update parses the request
 * address, stores the onlyCheck flag in the application's UpdateFlowState and starts the check.
 * handle_updater_event then reads and clears that flag, so a result either only reaches the main
 * page or opens the update window. It also keeps the running byte count behind each progress
 * payload. Both values are atomics, because the check is started from a task while events arrive
 * on the main thread.
 */
#include "updater/update.hpp"

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "kerno/managed.hpp"
#include "support/console.hpp"
#include "support/url.hpp"
#include "updater/updater_window_manager.hpp"

namespace marovia::updater {
namespace {

using Kind = kerno::updater::UpdaterEvent::Kind;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// This adds n without passing UINT64_MAX: for old = UINT64_MAX - 5 and n = 10 the stored sum is
// UINT64_MAX. A failed exchange reloads old with the current value and the sum is recomputed, so
// concurrent adds are not lost.
std::uint64_t saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t old = counter.load();
  std::uint64_t sum;
  do {
    sum = n > UINT64_MAX - old ? UINT64_MAX : old + n;
  } while (!counter.compare_exchange_weak(old, sum));
  return sum;
}

}  // namespace

UpdateFlowState& update_flow_state(const kerno::App& app) { return *kerno::managed_state<UpdateFlowState>(app); }

bool only_check_requested(const std::string& url_text, std::string* parse_error) {
  auto url = support::Url::parse(url_text);
  if (!url) {
    if (parse_error) *parse_error = url.error();
    return false;
  }
  if (parse_error) parse_error->clear();
  // Only the first onlyCheck pair decides, and a missing query reads as empty and gives false. For
  // example, "?onlyCheck=TRUE" gives true, while "?onlyCheck=on" and "?onlycheck=1" give false.
  for (const auto& [key, value] : support::form_urlencoded_parse(url->query().value_or(""))) {
    if (key != "onlyCheck") continue;
    const std::string v = ascii_lower(value);
    return v == "1" || v == "yes" || v == "true";
  }
  return false;
}

void check_auto_update(kerno::App& app, const std::string& url_text) {
  std::string error;
  const bool only_check = only_check_requested(url_text, &error);
  // An unparseable address stops here, before the flag is stored or the check starts.
  if (!error.empty()) {
    support::out_line("Invalid URL: " + error);
    return;
  }
  update_flow_state(app).only_check.store(only_check);
  kerno::log::debug(kLogTarget, "Called `check_auto_update`");
  // The outcome arrives as updater events.
  app.updater().start_check();
}

kerno::json progress_payload(std::uint64_t downloaded, std::uint64_t total) {
  double percent = 0;
  // For 50 of 200 bytes the percent is 25. An unknown total of 0 keeps it at 0, and more bytes
  // than the total are held at 100.
  if (total > 0) percent = std::min(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 100.0);
  kerno::json payload = kerno::json::object();
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  payload["percent"] = percent;
  return payload;
}

void handle_updater_event(kerno::App& app, const kerno::updater::UpdaterEvent& event) {
  switch (event.kind) {
    case Kind::Pending:
      // Each download counts from zero, so a retry does not start at its
      // predecessor's total.
      update_flow_state(app).downloaded_bytes.store(0);
      return;
    case Kind::DownloadProgress: {
      // The running sum rather than the chunk goes into the payload, so the page gets cumulative
      // progress.
      const std::uint64_t downloaded = saturating_add(update_flow_state(app).downloaded_bytes, event.chunk_length);
      (void)app.emit_all("updater-progress", progress_payload(downloaded, event.content_length.value_or(0)));
      return;
    }
    case Kind::Downloaded:
      kerno::log::info(kLogTarget,
                       "UpdaterEvent::Downloaded：安装包已下载，即将进入安装/重启阶段（若主窗突然消失可对照本条）");
      kerno::log::debug(kLogTarget, "Update downloaded");
      return;
    case Kind::Updated:
      kerno::log::warn(kLogTarget, "UpdaterEvent::Updated：更新已应用，进程可能被安装程序结束或重启");
      return;
    case Kind::Error:
      // At warn, so that a refused update leaves a trace in the log.
      kerno::log::warn(kLogTarget, "updater-error, " + event.error);
      return;
    case Kind::AlreadyUpToDate:
      // exchange both tests and clears the flag, so a silent check sends nothing and the next
      // ordinary check toasts again.
      if (update_flow_state(app).only_check.exchange(false)) return;
      eval_in_main(app, "window.toast('已经是最新版本')");
      return;
    case Kind::UpdateAvailable: {
      const std::string date = event.date.value_or(std::string(kerno::updater::kUnknownDate));
      kerno::log::info(kLogTarget, fmt::format("UpdaterEvent::UpdateAvailable v{} ({})", event.version, date));
      support::out_line(fmt::format("Update available: v{} ({})", event.version, date));
      // An only-check offer just tells the main page and clears the flag, so the next offer opens
      // the update window.
      if (auto& only_check = update_flow_state(app).only_check; only_check.load()) {
        eval_in_main(app, "window.updateVersion()");
        only_check.store(false);
        return;
      }
      open_update_window(app);
      return;
    }
  }
}

}  // namespace marovia::updater
