// Another X client's claim on a global key: `key_grabber <keys> [hold]`
// grabs the combination (e.g. "ctrl+alt+t") on the root window, prints
// "held" or "taken", and with `hold` keeps the grab until it is ended by a
// signal. The GUI scenarios use it to hold a key the shell then cannot bind,
// and to check that a key the shell gave up is free.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

bool failed = false;
int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) failed = true;
  return 0;
}

bool parse(std::string text, unsigned& mods, KeySym& sym) {
  mods = 0;
  sym = NoSymbol;
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto plus = text.find('+', start);
    const std::string token = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (token == "ctrl" || token == "control") {
      mods |= ControlMask;
    } else if (token == "alt") {
      mods |= Mod1Mask;
    } else if (token == "shift") {
      mods |= ShiftMask;
    } else if (token == "super") {
      mods |= Mod4Mask;
    } else {
      sym = XStringToKeysym(token.c_str());
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return sym != NoSymbol;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: key_grabber <keys> [hold]\n");
    return 2;
  }
  unsigned mods = 0;
  KeySym sym = NoSymbol;
  if (!parse(argv[1], mods, sym)) {
    std::fprintf(stderr, "unknown key in %s\n", argv[1]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(on_error);
  const KeyCode code = XKeysymToKeycode(d, sym);
  XGrabKey(d, code, mods, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  std::printf("%s\n", failed ? "taken" : "held");
  std::fflush(stdout);
  if (!failed && argc > 2 && std::strcmp(argv[2], "hold") == 0) {
    for (;;) pause();
  }
  XCloseDisplay(d);
  return failed ? 1 : 0;
}
