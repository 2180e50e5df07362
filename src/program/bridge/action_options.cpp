/*
 * Reads an action URL's query into ActionOptions and writes the derived settings into AppState.
 * save_action_options first takes each raw value by key, then locks eight fields in field order.
 * It replaces the selected options when they parse and sets the two model flags. From the list it
 * derives either product_id or unique_code, never both, and copies the watch and display modes.
 * The App overload uses the registered AppState, or a throwaway one when none is registered.
 */
#include "program/bridge/action_options.hpp"

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/url.hpp"

namespace marovia::program {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kProductGoldCode = "21001001000001";
constexpr const char* kProductSecondCode = "1961543816";

// Takes a field's lock even when poisoned, saying so on standard error.
template <class T>
support::LockGuard<T> lock_field(support::Locked<T>& field, const char* name) {
  // lock_anyway hands back the guard even when a previous holder failed while locked; the value is
  // used as it stands after the message.
  auto guard = field.lock_anyway();
  if (guard.poisoned()) support::err_line(fmt::format("{} lock poisoned: {}", name, support::kPoisonedLockText));
  return guard;
}

// One exact JSON array (only JSON whitespace around it), or none.
std::optional<std::vector<json>> parse_options(const std::string& raw) {
  // Decoding comes first; text that cannot be decoded yields none, which leaves the stored list
  // untouched.
  auto text = support::percent_decode(raw);  // fails on bytes that are not UTF-8
  if (!text) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing; valid
  // JSON that is not an array is rejected too.
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<json> out;
  out.reserve(value.size());
  for (auto& v : value) out.push_back(std::move(v));
  return out;
}

bool matches_product(const json& option, const char* code) {
  if (!option.is_object()) return false;
  auto it = option.find("productId");
  // The comparison is string-only, so a numeric productId never matches a code.
  return it != option.end() && it->is_string() && it->get_ref<const std::string&>() == code;
}

}  // namespace

std::optional<std::string> raw_query_value(std::string_view query, std::string_view key) {
  // Example: query "a=1&watchMode=x&b=2" with key "watchMode" finds "watchMode=" and returns "x";
  // the match is not tied to a parameter boundary.
  const std::string needle = std::string(key) + "=";
  const auto at = query.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = query.find('&', start);
  // With no later '&' the value runs to the end of the query; "K=" followed by '&' gives an empty
  // string, not none.
  return std::string(query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

ActionOptions save_action_options(const std::string& url, AppState& state) {
  ActionOptions out;
  auto parsed = support::Url::parse(url);
  // An unparseable or query-less URL returns all-absent options and takes no lock.
  if (!parsed || !parsed->query()) return out;
  const std::string& query = *parsed->query();

  out.selected_options = raw_query_value(query, "selectedOptions");
  out.has_choose_deal_model = raw_query_value(query, "hasChooseDealModel");
  out.has_choose_content_model = raw_query_value(query, "hasChooseContentModel");

  // All eight fields together, in field order; released in reverse at scope end.
  auto product_id = lock_field(state.product_id, "product_id");
  auto unique_code = lock_field(state.unique_code, "unique_code");
  auto selected = lock_field(state.selected_options, "selected_options");
  auto carousel = lock_field(state.carousel_index, "carousel_index");
  auto deal = lock_field(state.has_choose_deal_model, "has_choose_deal_model");
  auto content = lock_field(state.has_choose_content_model, "has_choose_content_model");
  auto watch = lock_field(state.watch_mode, "watch_mode");
  auto display = lock_field(state.display_options, "display_options");

  // A missing key clears the list and resets the index to 0; a present but unparseable value
  // leaves both unchanged.
  if (!out.selected_options) {
    selected->clear();
    *carousel = 0;
  } else if (auto options = parse_options(*out.selected_options)) {
    *selected = std::move(*options);
    *carousel = 0;
    support::out_line(fmt::format("已保存 {} 个选中的黄金选项到状态中", selected->size()));
  }

  *deal = out.has_choose_deal_model == "true";
  if (out.has_choose_deal_model) {
    support::out_line(fmt::format("已保存 hasChooseDealModel: {} 到状态中", *out.has_choose_deal_model));
  }
  *content = out.has_choose_content_model == "true";
  if (out.has_choose_content_model) {
    support::out_line(fmt::format("已保存 hasChooseContentModel: {} 到状态中", *out.has_choose_content_model));
  }

  const auto& list = *selected;
  bool any_gold = false, any_second = false;
  for (const auto& o : list) {
    any_gold = any_gold || matches_product(o, kProductGoldCode);
    any_second = any_second || matches_product(o, kProductSecondCode);
  }
  std::optional<std::string> code;
  // A unique code is taken only when neither product code matches and the first entry is an object
  // with a string uniqueCode.
  if (!any_gold && !any_second && !list.empty() && list.front().is_object()) {
    auto it = list.front().find("uniqueCode");
    if (it != list.front().end() && it->is_string()) code = it->get<std::string>();
  }
  std::optional<std::string> product;
  // With no code, product is "2" only when the second code appears without the gold one, and "1"
  // otherwise, including an empty list; e.g. [{"productId":"1961543816"}] gives "2".
  if (!code) product.emplace(!any_gold && any_second ? "2" : "1");
  *product_id = std::move(product);
  *unique_code = std::move(code);

  out.switch_value = raw_query_value(query, "switchValue");
  out.watch_mode = raw_query_value(query, "watchMode");
  *watch = out.watch_mode;
  out.display_options = raw_query_value(query, "displayOptions");
  *display = out.display_options;
  return out;
}

ActionOptions save_action_options(const std::string& url, const kerno::App& app) {
  auto state = app.state<AppState>();
  if (!state) {
    // Writes into scratch are dropped with it, but the returned raw values are the same.
    AppState scratch;  // nothing to store into; the raw values still go back
    return save_action_options(url, scratch);
  }
  return save_action_options(url, *state);
}

}  // namespace marovia::program
