#pragma once
// The portal environment this build talks to: one process-wide record built
// on first use from the compiled-in environment name.
#include <string>
#include <string_view>

namespace marovia::program {

struct EnvConfig {
  std::string main_url;
  std::string intermediate_url;
  std::string interval_url;
  std::string adapter_script_url;
  std::string channel;
};

// The compiled-in environment name ("prod" unless the build chose another).
std::string_view build_env_name();

// The row of the environment table that `env_name` selects (exact,
// case-sensitive match of "pre", "test", "local"; anything else: production).
EnvConfig make_env_config(std::string_view env_name, std::string_view channel);

// The process-wide record. The first call builds it and prints the
// environment line once; later calls return the same record.
const EnvConfig& env_config();

// main_url + "&version=" + version, formed afresh by each caller.
std::string online_entry_url(const EnvConfig& config, std::string_view version);
// The same with the package version of this build.
std::string online_entry_url();

// The package version as text (config::kVersion).
std::string package_version();

}  // namespace marovia::program
