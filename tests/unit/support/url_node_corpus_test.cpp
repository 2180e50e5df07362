// The URL parser and form-urlencoded decoder against node's URL and
// URLSearchParams on tests/fixtures/url/corpus.json. The expected values are
// node's own answers: produced live when node is installed (and then the
// committed tests/fixtures/url/node_expected.json must equal them), else read
// from that committed copy.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/url.hpp"

namespace {

using support::json;
using support::Url;

// Directory of the URL fixtures, ending in a slash so file names can be appended directly; the
// build must define the source-directory macro.
const std::string kDir = std::string(MAROVIA_SOURCE_DIR) + "/tests/fixtures/url/";

// Reads the whole file unchanged; a file that cannot be opened gives an empty string rather than
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True only when the shell finds node and `node --version` exits with status 0; all its output is
// thrown away.
bool node_available() { return std::system("node --version > /dev/null 2>&1") == 0; }

std::string run_node() {
  // Both paths are put in single quotes so that a directory with spaces still reaches node as one
  // argument.
  const std::string cmd = "node '" + kDir + "generate_expected.js' '" + kDir + "corpus.json'";
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A nonzero exit status drops everything read, so output from a script that failed part way is
  // never parsed; callers take an empty result as failure.
  if (pclose(pipe) != 0) out.clear();
  return out;
}

json expected() {
  // A function-local static, so the committed file is read and node is run at most once per
  // process, although both tests call this.
  static const json value = [] {
    const json committed = json::parse(read_file(kDir + "node_expected.json"));
    if (!node_available()) return committed;
    const std::string live = run_node();
    // When node is present but the script fails, the first test to get here records a failure and
    // falls back to the committed answers.
    EXPECT_FALSE(live.empty()) << "node failed to run generate_expected.js";
    if (live.empty()) return committed;
    json fresh = json::parse(live);
    // When the live and committed answers differ, the live ones are returned, so the tests still
    // compare against node; only this staleness check fails.
    EXPECT_EQ(fresh, committed) << "tests/fixtures/url/node_expected.json is stale; regenerate it with "
                                   "node generate_expected.js corpus.json > node_expected.json";
    return fresh;
  }();
  return value;
}

// Turns pairs into `[[name, value], ...]`, the shape the expected file uses for both
// `searchParams` and `pairs`.
json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json out = json::array();
  for (const auto& [k, v] : pairs) out.push_back(json::array({k, v}));
  return out;
}

TEST(UrlNodeCorpus, ParserAgreesWithNodeUrl) {
  const json exp = expected();
  ASSERT_TRUE(exp.contains("urls"));
  std::vector<std::string> diffs;
  for (const auto& e : exp["urls"]) {
    const std::string input = e["input"];
    // A base that is absent or not a string, such as null, means the input is parsed on its own.
    const bool has_base = e["base"].is_string();
    auto got =
        has_base ? Url::parse(input, std::string_view(e["base"].get_ref<const std::string&>())) : Url::parse(input);
    const std::string label = support::js_literal(input) + (has_base ? " on " + support::js_literal(e["base"]) : "");
    // A case without a `failure` key counts as one where node succeeds.
    if (e.value("failure", false)) {
      if (got) diffs.push_back(label + ": node fails, parser gives " + got->href());
      continue;
    }
    if (!got) {
      diffs.push_back(label + ": parser fails: " + got.error());
      continue;
    }
    // The keys are node's URL property names, so each can be looked up directly in the expected
    // entry.
    const json mine = {
        {"href", got->href()},         {"protocol", got->protocol()}, {"username", got->username()},
        {"password", got->password()}, {"host", got->host()},         {"hostname", got->hostname()},
        {"port", got->port()},         {"pathname", got->pathname()}, {"search", got->search()},
        {"hash", got->hash()},         {"origin", got->origin()},     {"searchParams", pairs_json(got->query_pairs())},
    };
    // Mismatches are collected rather than asserted one at a time, so one failure message lists
    // every difference in the corpus.
    for (const auto& [key, value] : mine.items())
      if (e[key] != value) diffs.push_back(label + ": " + key + " " + value.dump() + ", node " + e[key].dump());
  }
  std::string all;
  for (const auto& d : diffs) all += d + "\n";
  EXPECT_TRUE(diffs.empty()) << all;
}

TEST(UrlNodeCorpus, FormDecodingAgreesWithNodeUrlSearchParams) {
  const json exp = expected();
  ASSERT_TRUE(exp.contains("queries"));
  for (const auto& e : exp["queries"]) {
    const std::string query = e["query"];
    // URLSearchParams drops one leading "?" from a string argument.
    std::string_view q = query;
    if (!q.empty() && q[0] == '?') q.remove_prefix(1);
    const auto pairs = support::form_urlencoded_parse(q);
    EXPECT_EQ(pairs_json(pairs), e["pairs"]) << query;
    // Serialising the decoded pairs again must give the same text as node's serialisation.
    EXPECT_EQ(support::form_urlencoded_serialize(pairs), e["serialized"].get<std::string>()) << query;
  }
}

}  // namespace
