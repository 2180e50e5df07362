/*
 * Tests for save_action_options, which reads an action URL's query, writes the selected option
 * list and the values derived from it into AppState, prints one line per saved list or flag, and
 * returns the raw query values. prime fills a state with values that differ from every result the
 * table expects, so each row shows whether a field was kept, reset or overwritten. stored turns
 * the written fields into one comparable Stored value. printed_by runs the call under a console
 * capture and returns only what went to standard output. ordered_json is used so the stored list
 * keeps its members in the order they were parsed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program/bridge/action_options.hpp"
#include "support/console.hpp"

namespace wm = marovia::program;
using marovia::AppState;
using json = nlohmann::ordered_json;
using opt = std::optional<std::string>;

namespace {

// The fields save_action_options writes, as one comparable value.
struct Stored {
  opt product_id;
  opt unique_code;
  // Kept as dumped text, so the comparison covers member order and number formatting.
  std::string selected;  // the list as a JSON array text
  std::uint64_t carousel = 0;
  bool deal = false;
  bool content = false;
  opt watch;
  opt display;
  bool operator==(const Stored&) const = default;
};

// Reads every field with a default through get_or, and dumps the list through ordered_json so
// member order is kept in the text.
Stored stored(AppState& s) {
  json list = json::array();
  for (auto& v : s.selected_options.get_or({})) list.push_back(v);
  return {s.product_id.get_or({}),
          s.unique_code.get_or({}),
          list.dump(),
          s.carousel_index.get_or(0),
          s.has_choose_deal_model.get_or(false),
          s.has_choose_content_model.get_or(false),
          s.watch_mode.get_or({}),
          s.display_options.get_or({})};
}

// A state that already holds values, so that "kept" and "overwritten" differ.
void prime(AppState& s) {
  // None of these values matches what the table rows expect by default, for example product "1"
  // and carousel 0, so each row shows which fields it keeps.
  s.product_id.set("9").value();
  s.unique_code.set("old-code").value();
  s.selected_options.set({json::parse(R"({"uniqueCode":"kept"})")}).value();
  s.carousel_index.set(4).value();
  s.has_choose_deal_model.set(true).value();
  s.has_choose_content_model.set(true).value();
  s.watch_mode.set("w").value();
  s.display_options.set("d").value();
}

// Only standard output is collected, one newline after each line, so "" means nothing was printed.
// The returned options are copied into out when it is given.
std::string printed_by(const std::string& url, AppState& s, wm::ActionOptions* out = nullptr) {
  support::ConsoleCapture capture;
  auto r = wm::save_action_options(url, s);
  if (out) *out = r;
  std::string text;
  for (const auto& line : capture.out_lines()) text += line + "\n";
  return text;
}

}  // namespace

TEST(SaveActionOptions, NoQueryChangesNothing) {
  // None of the three has a query: one has no '?', one fails to parse, and one carries its keys
  // after '#'. The result is the default ActionOptions and the primed state is left as it was.
  for (const char* url : {"myapp://action", "not a url", "https://myapp.action/path#selectedOptions=%5B%5D"}) {
    SCOPED_TRACE(url);
    AppState s;
    prime(s);
    const Stored before = stored(s);
    wm::ActionOptions r;
    EXPECT_EQ(printed_by(url, s, &r), "");
    EXPECT_EQ(r, wm::ActionOptions{});
    EXPECT_EQ(stored(s), before);
  }
}

TEST(SaveActionOptions, Table) {
  const std::string kept = R"([{"uniqueCode":"kept"}])";
  struct Case {
    const char* name;
    std::string url;
    Stored want;  // from a primed state
    const char* printed;
  };
  // A query without selectedOptions still empties the list, sets product "1", clears unique_code
  // and resets carousel and flags. An option whose productId is the text "21001001000001" gives
  // "1" wherever it sits; only "1961543816" gives "2". A list that fails to parse (an object,
  // trailing text, bytes that are not UTF-8) keeps the earlier list and carousel 4, reads
  // unique_code "kept" from it, clears product_id and prints nothing. Flags need exactly "true",
  // and other values are stored still percent-encoded.
  const Case cases[] = {
      {"query without selectedOptions empties the list",
       "myapp://action?switchValue=true",
       {"1", {}, "[]", 0, false, false, {}, {}},
       ""},
      {"encoded empty array",
       "myapp://action?selectedOptions=%5B%5D",
       {"1", {}, "[]", 0, false, false, {}, {}},
       "已保存 0 个选中的黄金选项到状态中\n"},
      {"gold anywhere wins over the second product",
       R"(myapp://action?selectedOptions=[{"productId":"1961543816"},{"productId":"21001001000001"}])",
       {"1", {}, R"([{"productId":"1961543816"},{"productId":"21001001000001"}])", 0, false, false, {}, {}},
       "已保存 2 个选中的黄金选项到状态中\n"},
      {"second product",
       R"(myapp://action?selectedOptions=[{"productId":"1961543816"}])",
       {"2", {}, R"([{"productId":"1961543816"}])", 0, false, false, {}, {}},
       "已保存 1 个选中的黄金选项到状态中\n"},
      {"numeric productId never matches; text uniqueCode taken",
       R"(myapp://action?selectedOptions=[{"productId":21001001000001,"uniqueCode":"U7"}])",
       {{}, "U7", R"([{"productId":21001001000001,"uniqueCode":"U7"}])", 0, false, false, {}, {}},
       "已保存 1 个选中的黄金选项到状态中\n"},
      {"first option not an object",
       R"(myapp://action?selectedOptions=[1,{"uniqueCode":"U"}])",
       {"1", {}, R"([1,{"uniqueCode":"U"}])", 0, false, false, {}, {}},
       "已保存 2 个选中的黄金选项到状态中\n"},
      {"uniqueCode not a text",
       R"(myapp://action?selectedOptions=[{"uniqueCode":5}])",
       {"1", {}, R"([{"uniqueCode":5}])", 0, false, false, {}, {}},
       "已保存 1 个选中的黄金选项到状态中\n"},
      {"an object is not a list: earlier list kept, rule over it",
       "myapp://action?selectedOptions=%7B%7D",
       {{}, "kept", kept, 4, false, false, {}, {}},
       ""},
      {"trailing characters after the array",
       "myapp://action?selectedOptions=%5B%5Dx",
       {{}, "kept", kept, 4, false, false, {}, {}},
       ""},
      {"bytes that are not UTF-8",
       "myapp://action?selectedOptions=%5B%22%FF%22%5D",
       {{}, "kept", kept, 4, false, false, {}, {}},
       ""},
      {"whitespace around the array is fine",
       "myapp://action?selectedOptions=%20%5B%5D%0A",
       {"1", {}, "[]", 0, false, false, {}, {}},
       "已保存 0 个选中的黄金选项到状态中\n"},
      {"plus stays plus",
       "myapp://action?selectedOptions=%5B%22a+b%22%5D",
       {"1", {}, R"(["a+b"])", 0, false, false, {}, {}},
       "已保存 1 个选中的黄金选项到状态中\n"},
      {"flags are exact and printed raw",
       "myapp://action?hasChooseDealModel=True&hasChooseContentModel=true",
       {"1", {}, "[]", 0, false, true, {}, {}},
       "已保存 hasChooseDealModel: True 到状态中\n已保存 hasChooseContentModel: true 到状态中\n"},
      {"empty watchMode is empty, not absent",
       "myapp://action?watchMode=&displayOptions=x%20y",
       {"1", {}, "[]", 0, false, false, "", "x%20y"},
       ""},
      {"key found inside a longer name",
       "myapp://action?a=1&xwatchMode=5",
       {"1", {}, "[]", 0, false, false, "5", {}},
       ""},
      {"a key after # is not seen", "myapp://action?a=1#watchMode=5", {"1", {}, "[]", 0, false, false, {}, {}}, ""},
      {"https form",
       "https://myapp.action/?watchMode=2&displayOptions=",
       {"1", {}, "[]", 0, false, false, "2", ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    prime(s);
    EXPECT_EQ(printed_by(c.url, s), c.printed);
    const Stored got = stored(s);
    // Fields are compared one by one so that a failure names the field that differs.
    EXPECT_EQ(got.product_id, c.want.product_id);
    EXPECT_EQ(got.unique_code, c.want.unique_code);
    EXPECT_EQ(got.selected, c.want.selected);
    EXPECT_EQ(got.carousel, c.want.carousel);
    EXPECT_EQ(got.deal, c.want.deal);
    EXPECT_EQ(got.content, c.want.content);
    EXPECT_EQ(got.watch, c.want.watch);
    EXPECT_EQ(got.display, c.want.display);
  }
}

TEST(SaveActionOptions, ReturnsTheSixRawValues) {
  AppState s;
  wm::ActionOptions r;
  printed_by(
      "myapp://action?selectedOptions=%5B1%5D&hasChooseDealModel=true&hasChooseContentModel=no"
      "&switchValue=TRUE&watchMode=m%201&displayOptions=a,b",
      s, &r);
  // Each value comes back exactly as it appears in the query, without any decoding.
  EXPECT_EQ(r.selected_options, "%5B1%5D");
  EXPECT_EQ(r.has_choose_deal_model, "true");
  EXPECT_EQ(r.has_choose_content_model, "no");
  EXPECT_EQ(r.switch_value, "TRUE");
  EXPECT_EQ(r.watch_mode, "m%201");
  EXPECT_EQ(r.display_options, "a,b");
  // The query as the URL parser gives it: a space is percent-encoded, not decoded.
  printed_by("myapp://action?watchMode=a b", s, &r);
  EXPECT_EQ(r.watch_mode, "a%20b");
  // A key missing from the query gives nullopt.
  EXPECT_EQ(r.switch_value, std::nullopt);
}

TEST(SaveActionOptions, PoisonedLocksAreReportedAndStillWritten) {
  AppState s;
  s.product_id.poison_for_test();
  s.display_options.poison_for_test();
  support::ConsoleCapture capture;
  wm::save_action_options("myapp://action?displayOptions=z", s);
  // Each poisoned field prints its own error line, in the order the fields are written.
  EXPECT_EQ(capture.err_lines(),
            (std::vector<std::string>{"product_id lock poisoned: poisoned lock: another task failed inside",
                                      "display_options lock poisoned: poisoned lock: another task failed inside"}));
  // Both writes still happen: the query has no selectedOptions, so product_id is reset to "1", and
  // display_options takes the raw "z".
  EXPECT_EQ(s.product_id.lock_anyway().get(), "1");
  EXPECT_EQ(s.display_options.lock_anyway().get(), "z");
}

TEST(SaveActionOptions, ObjectsKeepTheirMemberOrder) {
  AppState s;
  printed_by(R"(myapp://action?selectedOptions=[{"z":1,"a":2,"uniqueCode":"c"}])", s);
  // The option's members keep their order z, a, uniqueCode after being stored and dumped again,
  // and unique_code is taken from the option.
  EXPECT_EQ(stored(s).selected, R"([{"z":1,"a":2,"uniqueCode":"c"}])");
  EXPECT_EQ(stored(s).unique_code, "c");
}
