/*
 * Reports how a global shortcut fared to the pages. A conflict goes out twice, once as the
 * app-wide "shortcut_conflict" event through emit_all and once as a DOM CustomEvent evaluated in
 * every window. A success goes out only as the DOM event. Each record is ordered JSON that becomes
 * a JavaScript literal before it is placed in the dispatch script.
 */
#include "notify/notify.hpp"

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "support/json.hpp"

namespace marovia::notify {

namespace {

// ordered_json keeps insertion order, so the detail always lists accelerator, action, reason in
// that order.
nlohmann::ordered_json conflict_record(const ShortcutFeedback& f) {
  nlohmann::ordered_json j;
  j["accelerator"] = f.accelerator;
  j["action"] = f.action;
  j["reason"] = f.reason;
  return j;
}

nlohmann::ordered_json success_record(const std::string& accelerator, const std::string& action) {
  nlohmann::ordered_json j;
  j["accelerator"] = accelerator;
  j["action"] = action;
  return j;
}

// The record as a script literal; "{}" (and the serialisation record) when
// it cannot be written.
std::string detail_literal(const nlohmann::ordered_json& record) {
  try {
    // Dumping and reparsing converts the ordered record into kerno's json type; if either step
    // throws, the event still fires with an empty "{}" detail.
    return support::js_literal(kerno::json::parse(record.dump()));
  } catch (const std::exception& e) {
    kerno::log::error(kLogTarget, fmt::format("序列化快捷键信息失败: {}", e.what()));
    return "{}";
  }
}

std::string dispatch_script(const std::string& name, const std::string& literal) {
  // Only the detail is written as a literal; the name is pasted between single quotes, so callers
  // pass plain event names without quotes. A throw inside the page is logged to the page console
  // and is not reported back.
  return "try { window.dispatchEvent(new CustomEvent('" + name + "', { detail: " + literal +
         " })); } catch (e) { console.error('dispatch " + name + " failed', e); }";
}

}  // namespace

std::string dom_event_script(const std::string& name, const kerno::json& detail) {
  return dispatch_script(name, support::js_literal(detail));
}

void notify_shortcut_conflict(const kerno::App& app, const std::string& accelerator, const std::string& action,
                              const std::string& reason) {
  const auto record = conflict_record({accelerator, action, reason});
  // A failed emit is logged but does not stop the DOM events below.
  if (auto sent = app.emit_all("shortcut_conflict", kerno::json::parse(record.dump())); sent) {
    kerno::log::info(kLogTarget, fmt::format("已通知前端快捷键冲突: {} ({})", accelerator, action));
  } else {
    kerno::log::error(kLogTarget, fmt::format("通知前端快捷键冲突失败: {}", sent.error()));
  }
  const std::string script = dispatch_script("shortcut_conflict", detail_literal(record));
  // The script is built once and evaluated per window; a failing window is logged and the loop
  // goes on to the rest.
  for (const auto& w : app.windows()) {
    if (auto ran = w.eval(script); !ran)
      kerno::log::error(kLogTarget, fmt::format("向窗口注入事件失败: {}", ran.error()));
  }
}

void notify_shortcut_success(const kerno::App& app, const std::string& accelerator, const std::string& action) {
  const std::string script = dispatch_script("shortcut_success", detail_literal(success_record(accelerator, action)));
  for (const auto& w : app.windows()) {
    if (auto ran = w.eval(script); ran) {
      kerno::log::info(kLogTarget, fmt::format("向窗口注入成功事件成功: {}", w.label()));
    } else {
      kerno::log::error(kLogTarget, fmt::format("向窗口注入成功事件失败: {}", ran.error()));
    }
  }
}

}  // namespace marovia::notify
