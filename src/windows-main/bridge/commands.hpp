#pragma once
// The page command channel as the system sees it: `dispatch_command` turns
// one page message into a native call and its answer, by a fixed catalogue of
// rows {name, where it runs, arguments in reading order, body}. A row declares
// each argument once (kind and key); the dispatcher reads them in order and
// the body receives them as typed parameters (see `command`).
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
#include <tuple>
#include <type_traits>
#include <utility>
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

// One argument of a row as the catalogue lists it. `key` is the JSON key for
// keyed kinds; for the injected ones it is the argument's name ("appHandle",
// "state", "window").
struct ArgSpec {
  ArgKind kind = ArgKind::Text;
  std::string key;
  std::string record;  // Record / RecordList: the record's name ("ProxyRequest")
  // Record / RecordList: reads the JSON value into the record (held in std::any).
  std::function<support::Result<std::any>(const json&)> read_record;
};

// A declared argument: its kind and key, and `T`, the type of the body's
// parameter it becomes. Rows declare their arguments with the functions below.
template <class T>
struct Arg {
  ArgSpec spec;
  operator const ArgSpec&() const { return spec; }
  // The read value as the body receives it.
  static const T& from(const std::any& value) { return std::any_cast<const T&>(value); }
};
// The shared state is held by the shell; the body receives it by reference.
template <>
struct Arg<AppState> {
  ArgSpec spec;
  operator const ArgSpec&() const { return spec; }
  static AppState& from(const std::any& value) { return *std::any_cast<const std::shared_ptr<AppState>&>(value); }
};

Arg<std::string> text_arg(std::string key);
Arg<double> number_arg(std::string key);
Arg<bool> bool_arg(std::string key);
Arg<std::optional<std::string>> optional_text_arg(std::string key);
Arg<std::optional<bool>> optional_bool_arg(std::string key);
Arg<json> value_arg(std::string key);
Arg<kerno::Window> window_arg();
Arg<kerno::App> app_arg();
Arg<AppState> state_arg();
// A record read by `reader` (json -> support::Result<R>); `record` names it.
template <class R, class Reader>
Arg<R> record_arg(std::string key, std::string record, Reader reader) {
  Arg<R> arg{{ArgKind::Record, std::move(key), std::move(record), {}}};
  arg.spec.read_record = [reader](const json& v) -> support::Result<std::any> {
    support::Result<R> got = reader(v);
    if (!got) return support::fail(std::move(got.error()));
    return std::any(std::move(*got));
  };
  return arg;
}
// A JSON array of records, each read by `reader`.
template <class R, class Reader>
Arg<std::vector<R>> record_list_arg(std::string key, std::string record, Reader reader) {
  Arg<std::vector<R>> arg{{ArgKind::RecordList, std::move(key), std::move(record), {}}};
  arg.spec.read_record = [reader](const json& v) -> support::Result<std::any> {
    auto got = support::read_list<R>(v, reader);
    if (!got) return support::fail(std::move(got.error()));
    return std::any(std::move(*got));
  };
  return arg;
}

// The arguments of one call, read in the row's order. Rows made by
// `command` never index them: their bodies get typed parameters.
class CommandArgs {
 public:
  CommandArgs(const kerno::Invoke& invoke, std::vector<std::any> values)
      : invoke_(invoke), values_(std::move(values)) {}

  const kerno::Invoke& invoke() const { return invoke_; }
  const kerno::Window& window() const { return invoke_.window; }
  kerno::App app() const { return invoke_.window.app(); }

  const std::any& raw(std::size_t index) const { return values_.at(index); }
  template <class T>
  const T& get(std::size_t index) const {
    return std::any_cast<const T&>(values_.at(index));
  }
  const std::string& text(std::size_t i) const { return get<std::string>(i); }
  double number(std::size_t i) const { return get<double>(i); }
  bool boolean(std::size_t i) const { return get<bool>(i); }
  const std::optional<std::string>& optional_text(std::size_t i) const { return get<std::optional<std::string>>(i); }
  const std::optional<bool>& optional_bool(std::size_t i) const { return get<std::optional<bool>>(i); }
  const json& value(std::size_t i) const { return get<json>(i); }
  AppState& state(std::size_t i) const { return Arg<AppState>::from(raw(i)); }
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
using CommandResult = support::Result<CommandOutcome>;
using CommandBody = std::function<CommandResult(const CommandArgs&)>;

struct CommandRow {
  std::string name;
  RunsOn runs_on = RunsOn::MainThread;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// The declared arguments of a row, in reading order.
template <class... T>
std::tuple<Arg<T>...> arguments(Arg<T>... args) {
  return {std::move(args)...};
}

// One row: its name, where it runs, its arguments and a body that takes them
// as typed parameters in the same order, for example
//   command("scale_size", RunsOn::MainThread,
//           arguments(window_arg(), number_arg("designWidth"), number_arg("designHeight")),
//           [](const kerno::Window& window, double width, double height) -> CommandResult {...});
// A body whose parameters do not match the arguments does not compile.
template <class... T, class Body>
CommandRow command(std::string name, RunsOn runs_on, std::tuple<Arg<T>...> args, Body body) {
  static_assert(std::is_invocable_r_v<CommandResult, Body&, decltype(Arg<T>::from(std::declval<const std::any&>()))...>,
                "the body's parameters must take the row's arguments, in order");
  CommandRow row{std::move(name), runs_on, {}, {}};
  std::apply([&](const Arg<T>&... arg) { row.args = {arg.spec...}; }, args);
  row.body = [body = std::move(body)](const CommandArgs& a) -> CommandResult {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::apply(body, std::forward_as_tuple(Arg<T>::from(a.raw(I))...));
    }
    (std::index_sequence_for<T...>{});
  };
  return row;
}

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
