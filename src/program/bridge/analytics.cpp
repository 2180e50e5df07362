// Analytics bridge, native half.
#include "program/bridge/analytics.hpp"

#include <fmt/format.h>

#include "support/console.hpp"

#include "support/json.hpp"

namespace marovia::program {
namespace {

using json = nlohmann::ordered_json;

// The fallback is returned for non-object data, a missing key or a non-string value; e.g.
// {"clstag": 5} gives "".
std::string text_or(const json& data, const char* key, const char* fallback) {
  if (data.is_object()) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

std::string sdk_call_script(const char* method, const char* log_text, const std::string& clstag, const std::string& spj,
                            const std::string& ext) {
  // Braces are doubled for fmt. The method name goes in raw, and the other values go in as
  // literals. spj and ext are JSON text decoded in the page, so invalid JSON there throws and is
  // caught by the script's own handler.
  return fmt::format(
      "try {{\n"
      "  if (window.__vz__ && typeof window.__vz__.{0} === 'function') {{\n"
      "    const cls = {2};\n"
      "    const spj = JSON.parse({3});\n"
      "    const ext = JSON.parse({4});\n"
      "    console.log(\"{1}\", cls, spj, ext);\n"
      "    window.__vz__.{0}({{ cls: cls, spj: spj, ext: ext }});\n"
      "  }} else {{\n"
      "    console.warn(\"window.__vz__.{0} 方法不存在\");\n"
      "  }}\n"
      "}} catch (e) {{\n"
      "  console.error(\"埋点上报失败:\", e);\n"
      "}}\n",
      method, log_text, support::js_literal(clstag), support::js_literal(spj), support::js_literal(ext));
}

}  // namespace

// event_type defaults to "custom". exposure calls the SDK's imp and click calls click; any other
// type only logs the whole record in the page console.
std::string vessa_report_script(const json& data) {
  const std::string event_type = text_or(data, "event_type", "custom");
  const std::string clstag = text_or(data, "clstag", "");
  const std::string spj = text_or(data, "spj", "{}");
  const std::string ext = text_or(data, "ext", "{}");
  if (event_type == "exposure") return sdk_call_script("imp", "调用曝光埋点上报:", clstag, spj, ext);
  if (event_type == "click") return sdk_call_script("click", "调用点击埋点上报:", clstag, spj, ext);
  return fmt::format(
      "try {{\n"
      "  console.log(\"未知类型埋点上报:\", JSON.parse({}));\n"
      "}} catch (e) {{\n"
      "  console.error(\"埋点上报失败:\", e);\n"
      "}}\n",
      support::js_literal(support::dump_json(data)));
}

support::Result<std::string> vessa_report(const kerno::App& app, const json& data) {
  support::out_line(fmt::format("准备上报埋点数据: {}", support::dump_json(data)));
  auto main = app.window("main");
  // Fails only when no window is labelled "main"; success means the eval was accepted, while a
  // missing SDK method only produces a console warning in the page.
  if (!main) return support::fail("找不到main窗口");
  if (auto done = main->eval(vessa_report_script(data)); !done) {
    return support::fail(fmt::format("执行JavaScript失败: {}", done.error()));
  }
  return std::string("埋点上报成功");
}

}  // namespace marovia::program
