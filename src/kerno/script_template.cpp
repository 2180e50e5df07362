/*
 * Copies the template in one pass, replacing each quoted "@NAME@" found in `values`, quotes
 * included, with its value; scanning resumes past the placeholder, so inserted text is never
 * rescanned.
 */
#include "kerno/script_template.hpp"

namespace kerno {

std::string fill_script(std::string_view script, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(script.size());
  std::size_t i = 0;
  while (i < script.size()) {
    const auto open = script.find("\"@", i);
    if (open == std::string_view::npos) break;
    const auto close = script.find("@\"", open + 2);
    if (close == std::string_view::npos) break;
    const auto it = values.find(script.substr(open + 2, close - open - 2));
    if (it == values.end()) {
      out.append(script.substr(i, open + 1 - i));
      // Unknown name: the opening quote is kept and the search restarts one byte later.
      i = open + 1;
      continue;
    }
    out.append(script.substr(i, open - i));
    out.append(it->second);
    i = close + 2;
  }
  out.append(script.substr(i));
  return out;
}

}  // namespace kerno
