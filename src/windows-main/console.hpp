#pragma once
// Whole lines to standard output and standard error (through the shared
// console, so that tests can capture them).
#include <string_view>

#include "support/console.hpp"

namespace marovia::windows_main {

inline void print_out(std::string_view text) { support::out_line(text); }
inline void print_err(std::string_view text) { support::err_line(text); }

}  // namespace marovia::windows_main
