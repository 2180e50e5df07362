/*
 * Answers evaluateScript calls on the session bus by running node on a prelude that loads the JSON
 * desktop state, evaluates the script against it, and writes the state back. The caller gets the
 * script's printed lines, or its standard error as a failure. The paths live in a static Shell,
 * since the vtable's captureless lambda can reach nothing else. The prelude file is written before
 * serving begins.
 */
#include "plasma_shell.hpp"

#include "bus_call.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace gui {

namespace {

constexpr const char* kShellXml = R"(<node><interface name="org.kde.PlasmaShell">
  <method name="evaluateScript"><arg name="script" type="s" direction="in"/><arg type="s" direction="out"/></method>
</interface></node>)";

// The scripting API as far as wallpaper scripts use it. A script that throws
// fails the call with its message, as the shell's engine does.
constexpr const char* kPrelude = R"(const fs = require('fs');
const [stateFile, scriptFile] = process.argv.slice(2);
const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
let printed = '';
globalThis.print = (...args) => { printed += args.map(String).join(' ') + '\n'; };
globalThis.desktops = () => state.desktops.map((d) => {
  let group = [];
  return {
    get id() { return Number(d.id); },
    get wallpaperPlugin() { return d.plugin; },
    set wallpaperPlugin(v) { d.plugin = String(v); },
    get currentConfigGroup() { return group.slice(); },
    set currentConfigGroup(g) { group = Array.from(g, String); },
    readConfig(key, def) {
      const values = (d.config || {})[group.join('/')] || {};
      return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : def;
    },
    writeConfig(key, value) {
      d.config = d.config || {};
      const name = group.join('/');
      d.config[name] = d.config[name] || {};
      d.config[name][key] = String(value);
    },
  };
});
try {
  (0, eval)(fs.readFileSync(scriptFile, 'utf8'));
} catch (e) {
  process.stderr.write(String(e));
  process.exit(1);
}
fs.writeFileSync(stateFile, JSON.stringify(state, null, 1));
process.stdout.write(printed);
)";

// Paths only: node's executable, the JSON state, the log, and the prelude and script files beside
// the state.
struct Shell {
  std::string node, state, log, prelude, script;
};

// Truncating the script file on each call keeps a shorter script from inheriting the tail of a
// longer one. The argv order matters: the prelude reads process.argv.slice(2) as [state, script].
void evaluate(Shell& shell, const char* script, GDBusMethodInvocation* inv) {
  std::ofstream(shell.log, std::ios::app) << "---- script\n" << script << "\n";
  std::ofstream(shell.script, std::ios::trunc) << script;
  const char* argv[] = {shell.node.c_str(), shell.prelude.c_str(), shell.state.c_str(), shell.script.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Without G_SPAWN_SEARCH_PATH, node must be given as a path, not a bare name looked up on PATH.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                    &error)) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot run node: %s",
                                          error->message);
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", err ? err : "");
  } else {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", out ? out : ""));
  }
  g_free(out);
  g_free(err);
}

}  // namespace

int run_plasma_shell(const std::string& node, const std::string& state, const std::string& log) {
  // Static, so it is initialised from the first call's arguments only; later calls reuse those
  // paths.
  static Shell shell{node, state, log, state + ".prelude.js", state + ".script.js"};
  std::ofstream(shell.prelude, std::ios::trunc) << kPrelude;
  // Static because its address is handed to the bus registration and must outlive this call.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer) {
        if (std::strcmp(method, "evaluateScript") != 0) {
          g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
          return;
        }
        const char* script = nullptr;
        // "&s" borrows the string from params, so it stays valid only for this callback.
        g_variant_get(params, "(&s)", &script);
        evaluate(shell, script, inv);
      },
      nullptr,
      nullptr,
      {}};
  return serve_on_session_bus("org.kde.plasmashell", "/PlasmaShell", kShellXml, &vtable);
}

}  // namespace gui
