#pragma once
// The page command channel as the system sees it: `dispatch_command` turns
// one page message into a native call and its answer, by a fixed catalogue of
// rows {name, where it runs, arguments in reading order, body}.
//
// Synchronous rows run inside the dispatcher on the main thread; task rows
// are moved unread into a task named "{command}_task" and answered when their
// body ends, in whatever order that is. A body that throws is answered with
// an error and reported as a panic; nothing unwinds into the event loop.
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kerno/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "windows-main/app_state.hpp"

namespace marovia::windows_main {

using json = nlohmann::ordered_json;

enum class RunsOn { MainThread, Task };

enum class ArgKind {
  Text,
  Number,
  Boolean,
  OptionalText,
  OptionalBoolean,
  Value,          // any JSON value, null included
  Record,         // a JSON object (or array) read by the record's reader
  RecordList,     // a JSON array of records
  CallingWindow,  // injected: the window that sent the message
  AppHandle,      // injected: never looked up in the message
  SharedState,    // injected: the managed AppState
};

// One argument of a row. `key` is the JSON key for keyed kinds; for the
// injected ones it is the argument's name ("appHandle", "state", "window").
struct ArgSpec {
  ArgKind kind = ArgKind::Text;
  std::string key;
  std::string record;  // Record / RecordList: the record's name ("ProxyRequest")
  // Record / RecordList: reads the JSON value into the record (held in std::any).
  std::function<support::Result<std::any>(const json&)> read_record;
};

ArgSpec text_arg(std::string key);
ArgSpec number_arg(std::string key);
ArgSpec bool_arg(std::string key);
ArgSpec optional_text_arg(std::string key);
ArgSpec optional_bool_arg(std::string key);
ArgSpec value_arg(std::string key);
ArgSpec window_arg();
ArgSpec app_arg();
ArgSpec state_arg();
template <class R, class Reader>
ArgSpec record_arg(std::string key, std::string record, Reader reader) {
  ArgSpec spec{ArgKind::Record, std::move(key), std::move(record), {}};
  spec.read_record = [reader](const json& v) -> support::Result<std::any> {
    support::Result<R> got = reader(v);
    if (!got) return support::fail(std::move(got.error()));
    return std::any(std::move(*got));
  };
  return spec;
}

// A JSON array whose every element the reader reads into R.
template <class R, class Reader>
ArgSpec record_list_arg(std::string key, std::string record, Reader reader) {
  ArgSpec spec{ArgKind::RecordList, std::move(key), std::move(record), {}};
  spec.read_record = [reader](const json& v) -> support::Result<std::any> {
    auto got = support::read_list<R>(v, reader);
    if (!got) return support::fail(std::move(got.error()));
    return std::any(std::move(*got));
  };
  return spec;
}

// The arguments of one call, read in the row's order.
class CommandArgs {
 public:
  CommandArgs(const kerno::Invoke& invoke, std::vector<std::any> values)
      : invoke_(invoke), values_(std::move(values)) {}

  const kerno::Invoke& invoke() const { return invoke_; }
  const kerno::Window& window() const { return invoke_.window; }
  kerno::App app() const { return invoke_.window.app(); }

  template <class T>
  const T& get(std::size_t index) const {
    return std::any_cast<const T&>(values_.at(index));
  }
  const std::string& text(std::size_t i) const { return get<std::string>(i); }
  double number(std::size_t i) const { return get<double>(i); }
  bool boolean(std::size_t i) const { return get<bool>(i); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return get<std::optional<std::string>>(i);
  }
  const std::optional<bool>& optional_bool(std::size_t i) const { return get<std::optional<bool>>(i); }
  const json& value(std::size_t i) const { return get<json>(i); }
  AppState& state(std::size_t i) const { return *get<std::shared_ptr<AppState>>(i); }
  std::size_t size() const { return values_.size(); }

 private:
  const kerno::Invoke& invoke_;
  std::vector<std::any> values_;
};

// What a body gives back: the answer's JSON value, or an error text. A body
// that must not be answered at all (the process is ending) returns
// NoAnswer.
struct NoAnswer {};
using CommandOutcome = std::variant<json, NoAnswer>;
using CommandBody = std::function<support::Result<CommandOutcome>(const CommandArgs&)>;

struct CommandRow {
  std::string name;
  RunsOn runs_on = RunsOn::MainThread;
  std::vector<ArgSpec> args;
  CommandBody body;
};

using Catalogue = std::vector<CommandRow>;

// The fixed catalogue of the program.
const Catalogue& command_catalogue();
// The row with exactly this name, or null.
const CommandRow* find_command(const Catalogue& catalogue, std::string_view name);

// Reads one argument of `command` from the invocation: its value (in std::any,
// typed as CommandArgs reads it) or the error text of the call.
support::Result<std::any> read_command_argument(std::string_view command, const ArgSpec& spec,
                                                const kerno::Invoke& invoke);

// The invoke handler registered with the shell.
void dispatch_command(kerno::Invoke invoke);
// The same over another catalogue (tests substitute rows).
void dispatch_command_with(const Catalogue& catalogue, kerno::Invoke invoke);

// How an argument reads in the catalogue: "url text", "calling window",
// "application handle", "request record ProxyRequest", "state shared state",
// "id optional text", "data JSON value", ...
std::string describe_arg(const ArgSpec& spec);

}  // namespace marovia::windows_main
