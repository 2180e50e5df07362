#pragma once
// The native half of the analytics bridge: one click or exposure record of a
// local page handed to the analytics SDK of the main page.
#include <string>

#include <nlohmann/json.hpp>

#include "kerno/app.hpp"
#include "support/result.hpp"

namespace marovia::program {

// The script `vessa_report` evaluates in `main` for one record. Every value
// from the record enters it as a JS literal.
std::string vessa_report_script(const nlohmann::ordered_json& data);

// The `vessa_report` command body: "埋点上报成功" once the script is handed
// to `main`; "找不到main窗口" or "执行JavaScript失败: {e}" otherwise.
support::Result<std::string> vessa_report(const kerno::App& app, const nlohmann::ordered_json& data);

}  // namespace marovia::program
