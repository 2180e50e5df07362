#pragma once

// The run log's target for the program's own start-up and run-loop lines.

#include <string>

#include "kerno/log.hpp"

namespace marovia::program {

inline constexpr const char* kRunLogTarget = "Marovia";

inline void log_info(const std::string& m) { kerno::log::info(kRunLogTarget, m); }
inline void log_warn(const std::string& m) { kerno::log::warn(kRunLogTarget, m); }
inline void log_error(const std::string& m) { kerno::log::error(kRunLogTarget, m); }

}  // namespace marovia::program
