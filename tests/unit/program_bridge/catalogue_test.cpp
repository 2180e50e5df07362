// The catalogue's rows against the page contract, kept as a checked-in text
// (catalogue.golden: one line a command, its name, where it runs and its
// arguments as described in reading order), so that a change of the
// contract shows as a diff of that file; and the texts that describe each
// kind of argument. MAROVIA_UPDATE_GOLDEN=1 rewrites the file from the rows.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/bridge/commands.hpp"

namespace mw = marovia::program;

namespace {

// One line per row: the name, a tab, task or main thread, a tab, then each argument's description
// in order, joined by a comma and a space, so a row with one text url argument ends in url text.
std::vector<std::string> catalogue_lines() {
  std::vector<std::string> lines;
  for (const auto& row : mw::command_catalogue()) {
    std::string line = row.name + (row.runs_on == mw::RunsOn::Task ? "\ttask\t" : "\tmain thread\t");
    for (std::size_t i = 0; i < row.args.size(); ++i) line += (i ? ", " : "") + mw::describe_arg(row.args[i]);
    lines.push_back(std::move(line));
  }
  return lines;
}

// A missing file gives no lines, which the test reports as unreadable.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(CommandCatalogue, RowsMatchTheCheckedInContract) {
  const std::vector<std::string> rows = catalogue_lines();
  const std::string path = MAROVIA_CATALOGUE_GOLDEN;
  // Only the exact value 1 rewrites the file, and it does so before the file is read, so a
  // rewritten file then matches on content.
  if (const char* update = std::getenv("MAROVIA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : rows) out << line << '\n';
  }
  const std::vector<std::string> golden = read_lines(path);
  ASSERT_FALSE(golden.empty()) << "cannot read " << path;

  // Only what differs, as a diff would show it.
  const std::multiset<std::string> want(golden.begin(), golden.end()), have(rows.begin(), rows.end());
  std::ostringstream diff;
  for (const auto& line : golden)
    if (!have.count(line)) diff << "- " << line << '\n';
  for (const auto& line : rows)
    if (!want.count(line)) diff << "+ " << line << '\n';
  EXPECT_EQ(diff.str(), "") << "the rows differ from " << path << " (MAROVIA_UPDATE_GOLDEN=1 rewrites it)";
  if (diff.str().empty()) {
    // Reached only when every line is found on both sides, so a failure here means another order
    // or a repeated line.
    EXPECT_EQ(rows, golden) << "same rows, another order";
  }

  std::set<std::string> seen;
  for (const auto& row : mw::command_catalogue()) {
    // set::insert returns false in second for a name already seen, so each repeat is reported once
    // more.
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " is listed twice";
    EXPECT_TRUE(static_cast<bool>(row.body)) << row.name << " has no body";
  }
}

// find_command compares whole names: another case, a space at either end, a shorter or longer name
// and a trailing NUL must all find nothing.
TEST(CommandCatalogue, LookupIsExact) {
  const auto& catalogue = mw::command_catalogue();
  EXPECT_NE(mw::find_command(catalogue, "check_url"), nullptr);
  for (const char* name : {"Check_url", "check_url ", " check_url", "check_ur", "check_urls", "CHECK_URL", ""}) {
    EXPECT_EQ(mw::find_command(catalogue, name), nullptr) << '"' << name << '"';
  }
  // The view is 11 bytes, NUL and x included, so only a comparison that uses the full length
  // refuses it.
  EXPECT_EQ(mw::find_command(catalogue, std::string_view("check_url\0x", 11)), nullptr);
}

// describe_arg gives the key, then the kind; the two record kinds add their type name, and the
// calling window, application handle and shared state have no key.
TEST(CommandCatalogue, EachKindHasItsDescription) {
  auto record =
      mw::record_arg<int>("request", "ProxyRequest", [](const mw::json&) -> support::Result<int> { return 1; });
  auto list =
      mw::record_list_arg<int>("stocks", "StockData", [](const mw::json&) -> support::Result<int> { return 1; });
  const std::vector<std::pair<mw::ArgSpec, std::string>> cases = {
      {mw::text_arg("url"), "url text"},
      {mw::number_arg("designWidth"), "designWidth number"},
      {mw::bool_arg("minimized"), "minimized boolean"},
      {mw::optional_text_arg("id"), "id optional text"},
      {mw::optional_bool_arg("deactivate"), "deactivate optional boolean"},
      {mw::value_arg("data"), "data JSON value"},
      {record, "request record ProxyRequest"},
      {list, "stocks list of StockData"},
      {mw::window_arg(), "calling window"},
      {mw::app_arg(), "application handle"},
      {mw::state_arg(), "shared state AppState"},
  };
  for (const auto& [spec, text] : cases) EXPECT_EQ(mw::describe_arg(spec), text);
}
