// Tray left click to `main` shown, on the program itself, three ways: its
// StatusNotifier item in xfce4-panel (a pointer click on the icon through
// XTest; the panel sends Activate), the same item with Activate sent straight
// over the session bus (the GUI drivers' watcher stand-in as host: the
// item's own share), and its XEmbed icon in trayer (a pointer click through
// XTest). Each round clicks twice: the first hides main, the second shows it;
// the figure is the time from the second click to main's MapNotify. Each turn
// runs the three in a rotating order, each a fresh run of the program in a
// fresh home, without a window manager. Prints medians and p90.
//   tests/gui/netns-run dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
//     build/bench/bench_tray_click build/marovia [rounds] [turns]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sni_watcher.hpp"

// Passed to posix_spawnp so each child inherits the HOME and XDG variables that one_run sets with
// setenv just before it spawns anything.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every failure ends the whole bench at once with status 1 and one line on stderr; no run is
// skipped or retried.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_tray_click: %s\n", why.c_str());
  std::exit(1);
}

// Starts argv[0], looked up on PATH, with stderr sent to /dev/null. Without out_fd, stdout also
// goes to /dev/null. With out_fd, the child writes its stdout to that descriptor, which is how the
// watcher's "ready" and registration lines reach one_run. Returns the child's pid; a failed start
// ends the bench.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (out_fd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Sends SIGTERM, then polls up to 500 times at 10 ms (about 5 s) before it sends SIGKILL and waits
// blocking. A pid of 0 or less is ignored, so one_run can stop every slot, including xfconfd
// outside the panel form.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Polls cond every 5 ms. It returns true as soon as cond holds and false once limit has passed.
// cond is tested before the clock, so a condition already true wins even with a zero limit.
bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The top-level window named `name`, or None.
Window find_window(Display* dpy, const char* name) {
  // Only direct children of the root are searched; with no window manager to reparent them, the
  // program's top level is one of these. The first exact title match wins.
  Window root_ret, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = None;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return None;
  for (unsigned i = 0; i < n && found == None; ++i) {
    char* title = nullptr;
    if (XFetchName(dpy, kids[i], &title) && title) {
      if (std::strcmp(title, name) == 0) found = kids[i];
      XFree(title);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// A window counts as viewable only if it and all its ancestors are mapped. A failed query, as for
// a window already gone, counts as not viewable.
bool viewable(Display* dpy, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// Waits for a MapNotify (or UnmapNotify) of `w`; false after 10 s.
bool wait_event(Display* dpy, Window w, int type) {
  // Each pass drains everything pending. Events of other windows or other types are consumed and
  // dropped. The 100 µs sleep keeps the poll fine enough for millisecond timing.
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == type && ev.xany.window == w) return true;
    }
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// Takes v by value, so the caller's series stays in its order. Picks the nearest rank at
// round(p*(n-1)): with 10 values, p=0.9 gives 8.6, so index 8, and p=0.5 gives index 5. An empty
// series gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

enum class Host { Panel, Bus, Trayer };
// These labels are also the keys of main's results map, so main looks results up through the same
// calls.
const char* host_name(Host h) {
  return h == Host::Panel ? "SNI xfce4-panel" : h == Host::Bus ? "SNI Activate" : "XEmbed trayer";
}

// main checks that this path exists; if it does not, the panel form is dropped from the rotation.
constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// Asks the bus daemon whether name has an owner, with a 2 s timeout. A failed call counts as not
// owned, so until simply polls again.
bool bus_name_owned(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) g_variant_get(r, "(b)", &owned), g_variant_unref(r);
  return owned;
}

// The centre of the program's gold tray icon in the screen's top 40 rows.
bool find_gold_icon(Display* dpy, int& x, int& y) {
  // Grabs the top 40 rows of the root as one image. Red, green and blue are read from bits 16, 8
  // and 0 of each pixel, the layout of the 24-bit screen in the usage line. The result is the mean
  // position of every pixel that passes the colour test; fewer than 20 such pixels means the icon
  // is not drawn yet.
  const int w = DisplayWidth(dpy, DefaultScreen(dpy)), h = 40;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!img) return false;
  long sx = 0, sy = 0, n = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long px = XGetPixel(img, i, j);
      const unsigned r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (r > 200 && g > 150 && b < 100) sx += i, sy += j, ++n;
    }
  XDestroyImage(img);
  if (n < 20) return false;
  x = static_cast<int>(sx / n);
  y = static_cast<int>(sy / n);
  return true;
}

// Written into the fresh XDG_CONFIG_HOME before xfconfd starts, so the panel gets its settings
// through xfconfd. They describe one locked 30-pixel panel whose only plugin is systray.
void write_panel_config(const fs::path& config) {
  const fs::path dir = config / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  fs::create_directories(dir);
  FILE* f = std::fopen((dir / "xfce4-panel.xml").c_str(), "w");
  if (!f) die("cannot write the panel's settings");
  std::fputs(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)",
             f);
  std::fclose(f);
}

// form is a host_name label; shown_ms gets one time per round, from the second click to MapNotify.
struct Run {
  std::string form;
  std::vector<double> shown_ms;
};

// One run of the program under one tray host; `rounds` hide-and-show rounds.
void one_run(const std::string& program, const std::string& self, Host form, int rounds, Run& out) {
  // mkdtemp fills in the X's in place, and that path becomes HOME. All XDG variables are set
  // before any spawn, so the program and every host see only this fresh home. run is made 0700, as
  // is expected of XDG_RUNTIME_DIR.
  char tmpl[] = "/tmp/bench-tray-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path home = tmpl;
  for (const char* d : {"config", "data", "cache", "run"}) fs::create_directories(home / d);
  chmod((home / "run").c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

  // A new display connection for each run, so no events of the previous run wait in its queue.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) die("no X display");
  pid_t host = 0, xfconfd = 0;
  FILE* watcher_out = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) die("no session bus");
  // xfconfd must own its bus name before the panel starts. The panel's owning the watcher name
  // shows that its systray is up before the program registers its item.
  if (form == Host::Panel) {
    write_panel_config(home / "config");
    xfconfd = spawn({kXfconfd});
    if (!until([&] { return bus_name_owned(bus, "org.xfce.Xfconf"); }, 20s)) die("xfconfd did not start");
    host = spawn({"xfce4-panel", "--disable-wm-check"});
    if (!until([&] { return bus_name_owned(bus, "org.kde.StatusNotifierWatcher"); }, 30s))
      die("xfce4-panel owns no StatusNotifier watcher");
  } else if (form == Host::Bus) {
    // The bench runs itself again in "sni-watcher" mode, with its stdout on a pipe. The write end
    // is closed here so that fgets sees end of file if the watcher dies, instead of blocking. The
    // first line must start with "ready" before the program is started.
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    host = spawn({self, "sni-watcher"}, fds[1]);
    close(fds[1]);
    watcher_out = fdopen(fds[0], "r");
    char line[512];
    if (!std::fgets(line, sizeof line, watcher_out) || std::strncmp(line, "ready", 5) != 0) die("the watcher");
  } else {
    host = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "200", "--height",
                  "26", "--SetDockType", "false", "--SetPartialStrut", "false", "--expand", "false"});
    // Owning this selection is what marks an XEmbed tray as present, so the program starts only
    // after trayer holds it.
    Atom tray = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
    if (!until([&] { return XGetSelectionOwner(dpy, tray) != None; }, 20s)) die("trayer's tray never appeared");
  }
  // Started only after the host is ready. Its main window is found by title and must be viewable,
  // which is waited for up to 60 s.
  const pid_t prog = spawn({program});
  Window main = None;
  if (!until([&] { return (main = find_window(dpy, "Marovia")) != None && viewable(dpy, main); }, 60s))
    die("main never showed");
  // StructureNotifyMask is what delivers main's MapNotify and UnmapNotify to wait_event.
  XSelectInput(dpy, main, StructureNotifyMask);
  std::string item;
  int icon_x = 13, icon_y = 13;  // trayer's first icon
  // In the panel form the found centre replaces the default coordinates; the bus form never uses
  // them.
  if (form == Host::Panel && !until([&] { return find_gold_icon(dpy, icon_x, icon_y); }, 30s))
    die("the panel never showed the icon");
  // When the item registers, the watcher prints a second line. Its last space-separated word is
  // taken as the item's bus name, so a line ending in " :1.7" gives ":1.7".
  if (form == Host::Bus) {
    char line[512];
    if (!std::fgets(line, sizeof line, watcher_out)) die("the item never registered");
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    item = l.substr(l.rfind(' ') + 1);
  }
  // The start's own showing (and its delayed restore) settles first.
  std::this_thread::sleep_for(1500ms);
  // Events queued so far, including the start's own map, are discarded, so the first wait_event
  // sees only what the first click causes.
  while (XPending(dpy)) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
  // The bus form calls Activate on the item's /StatusNotifierItem object with (13, 13) and waits
  // up to 5 s for the reply. The other forms move the pointer onto the icon, then press and
  // release button 1 through XTest, and flush so the server gets the events now.
  auto click = [&] {
    if (form == Host::Bus) {
      GVariant* r = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                "Activate", g_variant_new("(ii)", 13, 13), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!r) die("Activate failed");
      g_variant_unref(r);
    } else {
      XTestFakeMotionEvent(dpy, -1, icon_x, icon_y, CurrentTime);
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XFlush(dpy);
    }
  };
  // In each round the first click hides main and the second shows it. Only the second is timed,
  // and t0 is taken before the click, so the Activate call or the XTest requests count.
  for (int i = 0; i < rounds; ++i) {
    click();
    if (!wait_event(dpy, main, UnmapNotify)) die("a click did not hide main");
    std::this_thread::sleep_for(600ms);  // past the double-click time
    const auto t0 = Clock::now();
    click();
    if (!wait_event(dpy, main, MapNotify)) die("a click did not show main");
    out.shown_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(250ms);  // the show's delayed restore
  }
  // The program goes first, then its host, then xfconfd, which stop skips when it is 0. The home
  // goes last; the environment keeps pointing at it until the next run sets new values.
  g_object_unref(bus);
  stop(prog);
  stop(host);
  stop(xfconfd);
  if (watcher_out) std::fclose(watcher_out);
  XCloseDisplay(dpy);
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, because one_run starts this same binary in this mode as the bus
  // host.
  if (argc >= 2 && std::string(argv[1]) == "sni-watcher") return gui::run_sni_watcher();
  if (argc < 2) die("usage: bench_tray_click <marovia> [rounds] [turns]");
  const std::string program = fs::absolute(argv[1]);
  // atoi gives 0 for a word that is not a number; zero rounds leave every series empty, and their
  // percentiles print as 0.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 3;
  // Taken from /proc/self/exe so that the watcher is started from this binary, whatever argv[0]
  // says.
  const std::string self = fs::canonical("/proc/self/exe");
  // Windows of the run before may go while they are looked at.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<Host> forms{Host::Panel, Host::Bus, Host::Trayer};
  if (!fs::exists(kXfconfd)) forms.erase(forms.begin());  // no xfce4-panel here
  std::map<std::string, std::vector<double>> all;
  for (int t = 0; t < turns; ++t) {
    for (std::size_t k = 0; k < forms.size(); ++k) {
      // With three forms, turn 0 runs Panel, Bus, Trayer; turn 1 runs Bus, Trayer, Panel; turn 2
      // runs Trayer, Panel, Bus. Over three turns, each form runs once in each position.
      const Host form = forms[(k + t) % forms.size()];  // the order rotates
      Run r;
      r.form = host_name(form);
      one_run(program, self, form, rounds, r);
      std::printf("turn %d %-16s median %.1f ms\n", t + 1, r.form.c_str(), percentile(r.shown_ms, 0.5));
      std::fflush(stdout);
      // Results are keyed by label. std::map prints the summaries in the alphabetical order of the
      // labels, not in run order.
      auto& v = all[r.form];
      v.insert(v.end(), r.shown_ms.begin(), r.shown_ms.end());
    }
  }
  for (const auto& [form, v] : all)
    std::printf("%-16s n=%zu median %.1f ms p90 %.1f ms\n", form.c_str(), v.size(), percentile(v, 0.5),
                percentile(v, 0.9));
  // Each SNI form's median is divided by the trayer median. A zero trayer median, as with no
  // rounds, skips the ratios.
  const double xembed = percentile(all[host_name(Host::Trayer)], 0.5);
  for (Host h : {Host::Panel, Host::Bus})
    if (all.count(host_name(h)) && xembed > 0)
      std::printf("%s / XEmbed trayer (medians): %.2fx\n", host_name(h), percentile(all[host_name(h)], 0.5) / xembed);
  return 0;
}
