// Page-script templates. A script file marks each value the shell fills in
// with a string literal "@NAME@" (quotes included), so that the file itself is
// valid JavaScript that the linter and the browser tests read as it is.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kerno {

// `script` with each "@NAME@" of `values` replaced by its JavaScript text
// (a literal from support::js_literal, a number, a function), in one pass over
// the template so that a value is never read as a placeholder. A placeholder
// not in `values` stays as it is.
std::string fill_script(std::string_view script, const std::map<std::string, std::string, std::less<>>& values);

}  // namespace kerno
