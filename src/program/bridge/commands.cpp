// The command dispatcher and the reading of command arguments.
#include "program/bridge/commands.hpp"

#include <fmt/format.h>

#include "kerno/panic.hpp"
#include "support/json.hpp"

namespace marovia::program {
namespace {

// The record name stays empty; only the record argument kinds carry one.
template <class T>
Arg<T> keyed(ArgKind kind, std::string key) {
  return Arg<T>{ArgSpec{kind, std::move(key), {}}, {}};
}

void answer_panic(const std::string& command, const kerno::Invoke& invoke) {
  // This describes the exception currently being handled, so it must only be called from a catch
  // block.
  std::string message = kerno::describe_current_exception();
  kerno::report_panic(kerno::PanicInfo{message, command, kerno::thread_name()});
  try {
    // The reject is wrapped in try because answering can throw too, and nothing is left to report
    // that failure to.
    invoke.reject(json(fmt::format("command {} panicked: {}", command, message)));
  } catch (...) {
    // The answer itself failed; nothing more can be done for this call.
  }
}

void answer(const std::string& command, const kerno::Invoke& invoke, support::Result<CommandOutcome> outcome) {
  if (!outcome) {
    invoke.reject(json(outcome.error()));
    return;
  }
  // A JSON value is resolved at once; a Later result answers through its callback whenever it
  // finishes.
  if (auto* value = std::get_if<json>(&*outcome)) {
    invoke.resolve(*value);
  } else if (auto* later = std::get_if<Later>(&*outcome)) {
    kerno::App app = invoke.window.app();
    // begin_outside_work is paired with exactly one end_outside_work: in the callback after
    // answering, even when answering panicked, or in the catch below when start itself throws.
    app.runtime().begin_outside_work();
    try {
      later->start(app, [command, invoke, app](CommandResult result) {
        try {
          answer(command, invoke, std::move(result));
        } catch (...) {
          answer_panic(command, invoke);
        }
        app.runtime().end_outside_work();
      });
    } catch (...) {
      app.runtime().end_outside_work();
      throw;
    }
  }
}

// Reads the arguments, runs the body (or the stand-in given) and answers; a
// throw anywhere in here is answered as an error and handed to the panic hook.
void run_row(const CommandRow& row, const StandInBody* stand_in, const kerno::Invoke& invoke) {
  try {
    if (!stand_in) {
      answer(row.name, invoke, row.body(invoke));
    } else if (row.body_standing_in) {
      answer(row.name, invoke, row.body_standing_in(invoke, *stand_in));
    } else {
      answer(row.name, invoke, (*stand_in)(invoke, json::object()));
    }
  } catch (...) {
    answer_panic(row.name, invoke);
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
Arg<kerno::Window> window_arg() { return keyed<kerno::Window>(ArgKind::CallingWindow, "window"); }
Arg<kerno::App> app_arg() { return keyed<kerno::App>(ArgKind::AppHandle, "appHandle"); }
Arg<AppState> state_arg() { return keyed<AppState>(ArgKind::SharedState, "state"); }

// Linear search returning the first row with the name, so a later duplicate is never reached.
const CommandRow* find_command(const Catalogue& catalogue, std::string_view name) {
  for (const auto& row : catalogue)
    if (row.name == name) return &row;
  return nullptr;
}

namespace detail {

support::Result<std::shared_ptr<AppState>> shared_state(std::string_view command, const std::string& key,
                                                        const kerno::Invoke& invoke) {
  // Fails, naming the key and the command, when no AppState is registered with the app.
  auto state = invoke.window.app().state<AppState>();
  if (!state) {
    return support::fail(
        fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                    "this command",
                    key, command));
  }
  return state;
}

}  // namespace detail

void dispatch_command_with(const Catalogue& catalogue, kerno::Invoke invoke) {
  dispatch_command_with(catalogue, {}, std::move(invoke));
}

void dispatch_command_with(const Catalogue& catalogue, const StandIns& stand_ins, kerno::Invoke invoke) {
  const CommandRow* row = find_command(catalogue, invoke.command);
  if (!row) {
    // An unknown command is rejected on the calling thread before any task is spawned.
    invoke.reject(json(fmt::format("command {} not found", invoke.command)));
    return;
  }
  const auto found = stand_ins.find(row->name);
  const StandInBody* stand_in = found == stand_ins.end() ? nullptr : &found->second;
  // Main-thread rows run synchronously inside the dispatcher; every other row runs in a task named
  // "<name>_task".
  if (row->runs_on == RunsOn::MainThread) {
    run_row(*row, stand_in, invoke);
    return;
  }
  kerno::App app = invoke.window.app();
  // The catalogue and the stand-ins outlive every task: the program's rows
  // are static, and tests keep theirs alive until their tasks are done.
  app.spawn(row->name + "_task", [row, stand_in, invoke = std::move(invoke)]() { run_row(*row, stand_in, invoke); });
}

void dispatch_command(kerno::Invoke invoke) { dispatch_command_with(command_catalogue(), std::move(invoke)); }

// Keyed kinds append a label to the key, e.g. text_arg("id") gives "id text"; window, app and
// state kinds ignore the key.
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
  // Reached only for a value outside the listed enumerators.
  return "?";
}

}  // namespace marovia::program
