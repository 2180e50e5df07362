/*
 * Builds the record of portal URLs and channel for one environment. make_env_config chooses a row
 * by exact name, and env_config builds the process-wide record once from the compiled-in name,
 * printing the environment and channel first. online_entry_url adds the version to that record's
 * main URL.
 */
#include "program/startup/env_config.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/env_settings.hpp"
#include "config/version.hpp"
#include "support/console.hpp"

#ifndef MAROVIA_ENV_NAME
#define MAROVIA_ENV_NAME "prod"
#endif

namespace marovia::program {

namespace s = config::env_settings;

std::string_view build_env_name() { return MAROVIA_ENV_NAME; }

std::string package_version() { return std::string(config::kVersion); }

EnvConfig make_env_config(std::string_view env_name, std::string_view channel) {
  const std::string script_base(s::kScriptBase);
  const std::string test_script = script_base + "/qelt-pc-app/scripttest/h5-adapter-child-test.js";
  EnvConfig config;
  config.channel = std::string(channel);

  // Both row builders write into the same `config` by reference, and each sets all four URLs.
  auto release_row = [&](const std::string& web_base, const std::string& script) {
    config.main_url = web_base + "/release/keltwin/?app=1";
    config.intermediate_url = web_base + "/release/keltwin/mutilIntermediate";
    config.interval_url = web_base + "/release/keltwin/interval";
    config.adapter_script_url = script;
  };
  // Debug rows add the devtools and debugger flags to the main and interval URLs, and always use
  // the test adapter script.
  auto debug_row = [&](const std::string& web_base) {
    const std::string flag(s::kDebugFlag);
    config.main_url = web_base + "/release/keltwin/?app=1&devtools=true&debugger=" + flag;
    config.intermediate_url = web_base + "/release/keltwin/mutilIntermediate";
    config.interval_url = web_base + "/release/keltwin/interval?debugger=" + flag;
    config.adapter_script_url = test_script;
  };

  // "pre" keeps the release paths but loads the test adapter script.
  if (env_name == "pre") {
    release_row(fmt::format("https://{}", s::kPreReleaseWebHost), test_script);
  } else if (env_name == "test") {
    debug_row(fmt::format("https://{}", s::kTestWebHost));
  } else if (env_name == "local") {
    debug_row(fmt::format("http://{}:{}", s::kLocalHost, s::kLocalPort));
  } else {
    release_row(fmt::format("https://{}", s::kProductionWebHost),
                script_base + "/qelt-pc-app/script/h5-adapter-child.js");
  }
  return config;
}

const EnvConfig& env_config() {
  static std::once_flag once;
  static EnvConfig config;
  // call_once makes concurrent first callers wait, so the line is printed and the record written
  // only once.
  std::call_once(once, [] {
    support::out_line(fmt::format("当前环境: {}, 分发渠道: {}", build_env_name(), s::kChannel));
    config = make_env_config(build_env_name(), s::kChannel);
  });
  return config;
}

std::string online_entry_url(const EnvConfig& config, std::string_view version) {
  // main_url already carries "?app=1", so the version is added with "&".
  return config.main_url + "&version=" + std::string(version);
}

std::string online_entry_url() { return online_entry_url(env_config(), package_version()); }

}  // namespace marovia::program
