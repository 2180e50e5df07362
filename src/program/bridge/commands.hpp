#pragma once
// The page command channel as the system sees it: `dispatch_command` turns
// one page message into a native call and its answer, by a fixed catalogue of
// rows {name, where it runs, arguments in reading order, body}. A row declares
// each argument once (kind and key); a call reads them by key, in order, into
// a tuple and the body receives them as typed parameters (see `command`).
//
// Synchronous rows run inside the dispatcher on the main thread; task rows
// are moved unread into a task named "{command}_task" and answered when their
// body ends, in whatever order that is. A body that throws is answered with
// an error and reported as a panic; nothing unwinds into the event loop.
#include <cstddef>
#include <functional>
#include <map>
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
#include "program/app_state.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace marovia::program {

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
};

// What an argument is read into: its own type, but for the shared state,
// which the shell holds and the body receives by reference.
template <class T>
struct ArgHeld {
  using type = T;
  static const T& pass(const T& value) { return value; }
};
template <>
struct ArgHeld<AppState> {
  using type = std::shared_ptr<AppState>;
  static AppState& pass(const std::shared_ptr<AppState>& state) { return *state; }
};

// A declared argument: its kind and key, and `T`, the type of the body's
// parameter it becomes. Rows declare their arguments with the functions below.
template <class T>
struct Arg {
  using Held = typename ArgHeld<T>::type;
  ArgSpec spec;
  // Record / RecordList: reads the JSON value into the record.
  std::function<support::Result<T>(const json&)> read_record;
  operator const ArgSpec&() const { return spec; }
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
  return Arg<R>{{ArgKind::Record, std::move(key), std::move(record)},
                [reader](const json& v) -> support::Result<R> { return reader(v); }};
}
// A JSON array of records, each read by `reader`.
template <class R, class Reader>
Arg<std::vector<R>> record_list_arg(std::string key, std::string record, Reader reader) {
  return Arg<std::vector<R>>{{ArgKind::RecordList, std::move(key), std::move(record)},
                             [reader](const json& v) { return support::read_list<R>(v, reader); }};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A read argument as a stand-in body receives it: plain kinds by key.
template <class T, class Held>
void put_read(json& read, const ArgSpec& spec, const Held& value);

// The managed AppState, or the call's error.
support::Result<std::shared_ptr<AppState>> shared_state(std::string_view command, const std::string& key,
                                                        const kerno::Invoke& invoke);

// The support reader of each plain (keyed, not record) parameter type.
template <class T>
struct PlainKind {
  static constexpr bool plain = false;
};
template <class Kind>
struct Plain : Kind {
  static constexpr bool plain = true;
};
template <>
struct PlainKind<std::string> : Plain<support::arg::Text> {};
template <>
struct PlainKind<double> : Plain<support::arg::Number> {};
template <>
struct PlainKind<bool> : Plain<support::arg::Bool> {};
template <>
struct PlainKind<std::optional<std::string>> : Plain<support::arg::OptionalText> {};
template <>
struct PlainKind<std::optional<bool>> : Plain<support::arg::OptionalBool> {};
template <>
struct PlainKind<json> : Plain<support::arg::Value> {};
}  // namespace detail

template <class T, class Held>
void detail::put_read(json& read, const ArgSpec& spec, const Held& value) {
  if constexpr (detail::PlainKind<T>::plain) {
    if constexpr (detail::IsOptional<T>::value) {
      read[spec.key] = value ? json(*value) : json(nullptr);
    } else {
      read[spec.key] = value;
    }
  }
}

// Reads one argument of `command` from the invocation by its key: the value
// the body receives, or the error text of the call.
template <class T>
support::Result<typename Arg<T>::Held> read_argument(std::string_view command, const Arg<T>& arg,
                                                     const kerno::Invoke& invoke) {
  const ArgSpec& spec = arg.spec;
  if constexpr (std::is_same_v<T, kerno::Window>) {
    return invoke.window;
  } else if constexpr (std::is_same_v<T, kerno::App>) {
    return invoke.window.app();
  } else if constexpr (std::is_same_v<T, AppState>) {
    return detail::shared_state(command, spec.key, invoke);
  } else if constexpr (detail::PlainKind<T>::plain) {
    return support::read_arg<detail::PlainKind<T>>(invoke.args, command, spec.key);
  } else {
    return support::read_record_arg_with<T>(invoke.args, command, spec.key, arg.read_record);
  }
}

// What a body gives back: the answer's JSON value, or an error text. A body
// that must not be answered at all (the process is ending) returns
// NoAnswer. A body whose answer comes later (it waits on the network without
// holding its worker) returns Later: `start` is called once, right after the
// body, with the application (to spawn its last steps on) and the function
// that answers the call, from any thread, once.
struct NoAnswer {};
struct Later;
using CommandOutcome = std::variant<json, NoAnswer, Later>;
using CommandResult = support::Result<CommandOutcome>;
using Answerer = std::function<void(CommandResult)>;
struct Later {
  std::function<void(const kerno::App& app, Answerer answer)> start;
};
// Reads a call's arguments and runs the command on them.
using CommandBody = std::function<CommandResult(const kerno::Invoke&)>;
// A body that tests put in place of a row's own. It runs once the row has read
// the call's arguments as its own body would get them, and receives those of
// the plain kinds by key as JSON (an absent optional as null); records and
// injected arguments were read but are not passed on.
using StandInBody = std::function<CommandResult(const kerno::Invoke& invoke, const json& read)>;

struct CommandRow {
  std::string name;
  RunsOn runs_on = RunsOn::MainThread;
  std::vector<ArgSpec> args;  // as the catalogue lists them
  CommandBody body;
  // Reads a call's arguments as `body` does and runs the stand-in on them
  // instead (rows made by `command`; empty for a row given as a bare body).
  std::function<CommandResult(const kerno::Invoke&, const StandInBody&)> body_standing_in;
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
// A body whose parameters do not match the arguments does not compile. A call
// reads the arguments by key, in order, into a tuple; the first that fails is
// the call's answer and the body does not run.
template <class... T, class Body>
CommandRow command(std::string name, RunsOn runs_on, std::tuple<Arg<T>...> args, Body body) {
  static_assert(std::is_invocable_r_v<CommandResult, Body&,
                                      decltype(ArgHeld<T>::pass(std::declval<const typename Arg<T>::Held&>()))...>,
                "the body's parameters must take the row's arguments, in order");
  CommandRow row{name, runs_on, {}, {}, {}};
  std::apply([&](const Arg<T>&... arg) { row.args = {arg.spec...}; }, args);
  // Reads the arguments, then runs the body on them, or the stand-in when
  // one is given.
  auto run = [name = std::move(name), args = std::move(args), body = std::move(body)](
                 const kerno::Invoke& invoke, const StandInBody* stand_in) -> CommandResult {
    std::tuple<std::optional<typename Arg<T>::Held>...> values;
    std::optional<std::string> failure;
    auto read_one = [&](const auto& arg, auto& slot) {
      auto got = read_argument(name, arg, invoke);
      if (!got) {
        failure = std::move(got.error());
        return false;
      }
      slot.emplace(std::move(*got));
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(read_one(std::get<I>(args), std::get<I>(values)) && ...);
    }(std::index_sequence_for<T...>{});
    if (failure) return support::fail(std::move(*failure));
    if (stand_in) {
      json read = json::object();
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (detail::put_read<T>(read, std::get<I>(args).spec, *std::get<I>(values)), ...);
      }(std::index_sequence_for<T...>{});
      return (*stand_in)(invoke, read);
    }
    return std::apply([&](auto&... slot) { return body(ArgHeld<T>::pass(*slot)...); }, values);
  };
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  row.body = [shared](const kerno::Invoke& invoke) { return (*shared)(invoke, nullptr); };
  row.body_standing_in = [shared](const kerno::Invoke& invoke, const StandInBody& stand_in) {
    return (*shared)(invoke, &stand_in);
  };
  return row;
}

using Catalogue = std::vector<CommandRow>;

// The fixed catalogue of the program.
const Catalogue& command_catalogue();
// The row with exactly this name, or null.
const CommandRow* find_command(const Catalogue& catalogue, std::string_view name);

// The invoke handler registered with the shell.
void dispatch_command(kerno::Invoke invoke);
// The same over another catalogue (tests substitute rows).
void dispatch_command_with(const Catalogue& catalogue, kerno::Invoke invoke);
// Stand-in bodies by command name.
using StandIns = std::map<std::string, StandInBody, std::less<>>;
// The same with the rows named in `stand_ins` running their stand-in after
// their own reading (tests). The stand-ins outlive every task they start.
void dispatch_command_with(const Catalogue& catalogue, const StandIns& stand_ins, kerno::Invoke invoke);

// How an argument reads in the catalogue: "url text", "calling window",
// "application handle", "request record ProxyRequest", "state shared state",
// "id optional text", "data JSON value", ...
std::string describe_arg(const ArgSpec& spec);

}  // namespace marovia::program
