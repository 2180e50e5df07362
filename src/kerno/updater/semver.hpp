#pragma once
// Version numbers as the updater compares them: major.minor.patch with an
// optional pre-release and build part, ordered by their precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kerno::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // ignored by the order
};

// Strict form: no leading "v", no missing parts, no leading zeros in numbers.
support::Result<Version> parse_version(std::string_view text);

// < 0, 0 or > 0 as a's precedence is below, equal to or above b's.
int compare_versions(const Version& a, const Version& b);

}  // namespace kerno::updater
