// The command dispatcher and the reading of command arguments.
#include "windows-main/bridge/commands.hpp"

#include <fmt/format.h>

#include "kerno/panic.hpp"
#include "support/json.hpp"

namespace marovia::windows_main {
namespace {

// Fills only kind and key; the record name and reader stay empty, since only the record kinds use
// them.
template <class T>
Arg<T> keyed(ArgKind kind, std::string key) {
  return Arg<T>{ArgSpec{kind, std::move(key), {}, {}}};
}

// An error becomes a reject with its text and a JSON value becomes a resolve; `NoAnswer` does
// neither, so that call is never answered.
void answer(const kerno::Invoke& invoke, support::Result<CommandOutcome> outcome) {
  if (!outcome) {
    invoke.reject(json(outcome.error()));
    return;
  }
  if (auto* value = std::get_if<json>(&*outcome)) invoke.resolve(*value);
}

// Reads the row's arguments in order; the first failure is the call's answer.
support::Result<std::vector<std::any>> read_all(const CommandRow& row, const kerno::Invoke& invoke) {
  std::vector<std::any> values;
  values.reserve(row.args.size());
  for (const auto& spec : row.args) {
    auto value = read_command_argument(row.name, spec, invoke);
    if (!value) return support::fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// Reads the arguments, runs the body and answers; a throw anywhere in here is
// answered as an error and handed to the panic hook.
void run_row(const CommandRow& row, const kerno::Invoke& invoke) {
  // The try covers argument reading, the body and the answer, so a throw from any of them is
  // caught below.
  try {
    auto values = read_all(row, invoke);
    if (!values) {
      // An argument error is rejected with its own text and is not reported as a panic.
      invoke.reject(json(values.error()));
      return;
    }
    CommandArgs args(invoke, std::move(*values));
    answer(invoke, row.body(args));
  } catch (...) {
    // One message serves both the panic report and the reject text, as in "command scale_size
    // panicked: <message>".
    std::string message = kerno::describe_current_exception();
    kerno::report_panic(kerno::PanicInfo{message, row.name, kerno::thread_name()});
    try {
      invoke.reject(json(fmt::format("command {} panicked: {}", row.name, message)));
    } catch (...) {
      // The answer itself failed; nothing more can be done for this call.
    }
  }
}

}  // namespace

Arg<std::string> text_arg(std::string key) { return keyed<std::string>(ArgKind::Text, std::move(key)); }
Arg<double> number_arg(std::string key) { return keyed<double>(ArgKind::Number, std::move(key)); }
Arg<bool> bool_arg(std::string key) { return keyed<bool>(ArgKind::Boolean, std::move(key)); }
Arg<std::optional<std::string>> optional_text_arg(std::string key) {
  return keyed<std::optional<std::string>>(ArgKind::OptionalText, std::move(key));
}
Arg<std::optional<bool>> optional_bool_arg(std::string key) {
  return keyed<std::optional<bool>>(ArgKind::OptionalBoolean, std::move(key));
}
Arg<json> value_arg(std::string key) { return keyed<json>(ArgKind::Value, std::move(key)); }
// Injected arguments get fixed names instead of JSON keys; these are never looked up in the
// message.
Arg<kerno::Window> window_arg() { return keyed<kerno::Window>(ArgKind::CallingWindow, "window"); }
Arg<kerno::App> app_arg() { return keyed<kerno::App>(ArgKind::AppHandle, "appHandle"); }
Arg<AppState> state_arg() { return keyed<AppState>(ArgKind::SharedState, "state"); }

// A linear scan; if two rows share a name, the first one wins.
const CommandRow* find_command(const Catalogue& catalogue, std::string_view name) {
  for (const auto& row : catalogue)
    if (row.name == name) return &row;
  return nullptr;
}

namespace {

// A plain JSON argument, boxed for the command body.
template <class Kind>
support::Result<std::any> read_plain(const json& args, std::string_view command, const std::string& key) {
  // A missing or wrongly typed key fails with the text from `support::read_arg`, passed on
  // unchanged.
  auto v = support::read_arg<Kind>(args, command, key);
  if (!v) return support::fail(std::move(v.error()));
  return std::any(std::move(*v));
}

}  // namespace

support::Result<std::any> read_command_argument(std::string_view command, const ArgSpec& spec,
                                                const kerno::Invoke& invoke) {
  namespace arg = support::arg;
  const json& args = invoke.args;
  const std::string& key = spec.key;
  switch (spec.kind) {
    // The three injected kinds read nothing from `invoke.args`.
    case ArgKind::CallingWindow: return std::any(invoke.window);
    case ArgKind::AppHandle: return std::any(invoke.window.app());
    case ArgKind::SharedState: {
      // The state is looked up each call; when it is absent, the error names the field and the
      // command.
      auto state = invoke.window.app().state<AppState>();
      if (!state) {
        return support::fail(
            fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                        "this command",
                        key, command));
      }
      return std::any(std::move(state));
    }
    case ArgKind::Text: return read_plain<arg::Text>(args, command, key);
    case ArgKind::Number: return read_plain<arg::Number>(args, command, key);
    case ArgKind::Boolean: return read_plain<arg::Bool>(args, command, key);
    case ArgKind::OptionalText: return read_plain<arg::OptionalText>(args, command, key);
    case ArgKind::OptionalBoolean: return read_plain<arg::OptionalBool>(args, command, key);
    case ArgKind::Value: return read_plain<arg::Value>(args, command, key);
    case ArgKind::Record:
    case ArgKind::RecordList: {
      // A missing key and a reader failure both come back wrapped with the key and the command; on
      // success the reader's `std::any` is returned as it is.
      const json* v = support::find_arg(args, key);
      if (!v) return support::fail(support::invalid_args_text(key, command, support::missing_key_text(command, key)));
      auto got = spec.read_record(*v);
      if (!got) return support::fail(support::invalid_args_text(key, command, got.error()));
      return got;
    }
  }
  // Reached only for a value outside the enumerators.
  return support::fail("unknown argument kind");
}

void dispatch_command_with(const Catalogue& catalogue, kerno::Invoke invoke) {
  // An unknown name is rejected with "command <name> not found" before any task is spawned.
  const CommandRow* row = find_command(catalogue, invoke.command);
  if (!row) {
    invoke.reject(json(fmt::format("command {} not found", invoke.command)));
    return;
  }
  // Synchronous rows are read, run and answered inline, before the dispatcher returns.
  if (row->runs_on == RunsOn::MainThread) {
    run_row(*row, invoke);
    return;
  }
  kerno::App app = invoke.window.app();
  // The catalogue outlives every task: the program's is static, and tests
  // keep theirs alive until their tasks are done.
  app.spawn(row->name + "_task", [row, invoke = std::move(invoke)]() { run_row(*row, invoke); });
}

// The same dispatch over the program's fixed catalogue.
void dispatch_command(kerno::Invoke invoke) { dispatch_command_with(command_catalogue(), std::move(invoke)); }

// For example, `number_arg("designWidth")` reads "designWidth number"; the injected kinds ignore
// their key.
std::string describe_arg(const ArgSpec& spec) {
  switch (spec.kind) {
    case ArgKind::Text: return spec.key + " text";
    case ArgKind::Number: return spec.key + " number";
    case ArgKind::Boolean: return spec.key + " boolean";
    case ArgKind::OptionalText: return spec.key + " optional text";
    case ArgKind::OptionalBoolean: return spec.key + " optional boolean";
    case ArgKind::Value: return spec.key + " JSON value";
    case ArgKind::Record: return spec.key + " record " + spec.record;
    case ArgKind::RecordList: return spec.key + " list of " + spec.record;
    case ArgKind::CallingWindow: return "calling window";
    case ArgKind::AppHandle: return "application handle";
    case ArgKind::SharedState: return "shared state AppState";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace marovia::windows_main
