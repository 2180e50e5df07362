// Desktop services of the GTK backend: the modal message box, the desktop's
// wallpaper setting (its store in wallpaper/), launch at login through an XDG
// autostart entry, the default browser and the pointer position.
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"
#include "kerno/gtk/wallpaper/store.hpp"
#include "support/files.hpp"

namespace kerno::gtk {

namespace {

constexpr const char* kEntryGroup = G_KEY_FILE_DESKTOP_GROUP;
// Our entry is a few lines; a larger file is not ours to read.
constexpr std::size_t kMaxAutostartEntryBytes = 64 * 1024;

std::string program_name() {
  const char* prg = g_get_prgname();
  if (prg && *prg) return prg;
  return "kerno";
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string autostart_dir() { return std::string(g_get_user_config_dir()) + "/autostart"; }

}  // namespace

Status GtkBackend::message_box(const std::string& title, const std::string& text, MessageKind kind) {
  GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return ok();
}

// ---- wallpaper ---------------------------------------------------------------------
// Each call asks which desktop runs now: its store holds the setting.

Result<std::string> GtkBackend::wallpaper() {
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->wallpaper();
}

Status GtkBackend::set_wallpaper(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return fail(fmt::format("cannot set the wallpaper to \"{}\": not an absolute path", path));
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->set_wallpaper(path);
}

Status GtkBackend::set_plain_wallpaper() {
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->set_plain_wallpaper();
}

Result<std::string> GtkBackend::default_wallpaper() {
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->default_wallpaper();
}

Result<SavedWallpaper> GtkBackend::save_wallpaper() {
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->save_wallpaper();
}

Result<std::vector<std::string>> GtkBackend::restore_wallpaper(const SavedWallpaper& saved) {
  auto store = choose_wallpaper_store();
  if (!store) return fail(store.error());
  return (*store)->restore_wallpaper(saved);
}

// ---- downloaded images -------------------------------------------------------------

namespace {

// Beyond these the image is refused rather than decoded.
constexpr int kImageSideLimit = 16384;
constexpr std::int64_t kImagePixelLimit = 128ll * 1024 * 1024;

struct SizeCheck {
  bool too_large = false;
  int width = 0, height = 0;
};

std::uint32_t crc32_of(const unsigned char* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// gdk-pixbuf shows a PNG cut short as far as it goes, so the chunks are
// checked first: the signature, IHDR first, every chunk within the bytes
// with its checksum right, up to IEND.
std::optional<std::string> png_chunks_fault(const std::string& bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.compare(0, kSignature.size(), kSignature) != 0) return "not a PNG image";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = kSignature.size();
  for (bool first = true; at + 12 <= bytes.size(); first = false) {
    const std::uint64_t length = (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
                                 (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
    const std::string type = bytes.substr(at + 4, 4);
    if (first && type != "IHDR") return "the PNG image does not start with its header";
    if (length > bytes.size() - at - 12) return "the PNG image is cut short";
    const unsigned char* crc = data + at + 8 + length;
    const std::uint32_t want =
        (std::uint32_t{crc[0]} << 24) | (std::uint32_t{crc[1]} << 16) | (std::uint32_t{crc[2]} << 8) | crc[3];
    if (crc32_of(data + at + 4, 4 + length) != want) return fmt::format("the PNG image's {} chunk is damaged", type);
    at += 12 + length;
    if (type == "IEND") return std::nullopt;
  }
  return "the PNG image is cut short";
}

}  // namespace

Status GtkBackend::check_image(const std::string& bytes) {
  if (auto fault = png_chunks_fault(bytes)) return fail(*fault);
  Error err;
  Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", err.out()));
  if (!loader) return fail("cannot decode PNG images: " + err.text());
  SizeCheck size;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int w, int h, gpointer data) {
                     auto* s = static_cast<SizeCheck*>(data);
                     s->width = w;
                     s->height = h;
                     s->too_large = w <= 0 || h <= 0 || w > kImageSideLimit || h > kImageSideLimit ||
                                    static_cast<std::int64_t>(w) * h > kImagePixelLimit;
                   }),
                   &size);
  // Fed in pieces, so that an image too large is left undecoded once its header is read.
  constexpr std::size_t kPiece = 64 * 1024;
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && written && !size.too_large; at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, err.out());
  }
  Error closing;
  // Closing tells a whole image from one cut short.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), closing.out());
  if (size.too_large)
    return fail(fmt::format("the image is {} x {} pixels, more than this program shows", size.width, size.height));
  if (!written) return fail("the image does not decode: " + err.text());
  if (!closed) return fail("the image does not decode: " + closing.text());
  if (!gdk_pixbuf_loader_get_pixbuf(loader.get())) return fail("the image does not decode: no picture in it");
  return ok();
}

// ---- launch at login ------------------------------------------------------------------

std::string GtkBackend::app_name() const { return options_.app_name.empty() ? program_name() : options_.app_name; }

namespace {

// A name for our own files: the application's name with anything but
// letters, digits, '.', '_' and '-' replaced.
std::string plain_name(std::string name) {
  for (char& c : name)
    if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-') c = '_';
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name;
}

// Whether an Exec argument with these bytes reaches the program unchanged
// from every launcher of autostart entries. Quoted spaces, quotes and
// non-ASCII text do; GLib takes '%' for a field code even in the program's
// path and refuses the entry, dex neither undoes the escapes of '"', '$', '\'
// and '%' nor balances quotes, and systemd's generator reads '\' its own way.
bool launchers_agree_on(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f || std::strchr("\"`$\\%", c)) return false;
  return true;
}

}  // namespace

std::string GtkBackend::autostart_file() const { return autostart_dir() + "/" + plain_name(app_name()) + ".desktop"; }

// A link of our own, with a plain path, to a program whose path launchers
// would read differently.
std::string GtkBackend::autostart_link() const {
  return std::string(g_get_user_data_dir()) + "/kerno/autostart/" + plain_name(app_name());
}

// On while the entry exists and neither hides nor disables itself. Read
// only from our own small regular file: anything else at the name (a FIFO
// would block the open) counts as no entry.
Result<bool> GtkBackend::autostart_enabled() {
  auto bytes = support::read_own_file(autostart_file(), kMaxAutostartEntryBytes);
  if (!bytes || !*bytes) return false;
  KeyFile entry(g_key_file_new());
  if (!g_key_file_load_from_data(entry.get(), (*bytes)->data(), (*bytes)->size(), G_KEY_FILE_NONE, nullptr))
    return false;
  auto flag = [&](const char* key, bool fallback) {
    Error err;
    gboolean v = g_key_file_get_boolean(entry.get(), kEntryGroup, key, err.out());
    return err ? fallback : static_cast<bool>(v);
  };
  return !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
}

Status GtkBackend::enable_autostart() {
  std::vector<std::string> argv{options_.exec.empty() ? self_exe() : options_.exec};
  if (argv[0].empty()) return fail("cannot find this program's path");
  for (const auto& arg : options_.exec_args) {
    if (!launchers_agree_on(arg))
      return fail(fmt::format("cannot start {} at login: launchers would not pass its argument \"{}\" unchanged",
                              argv[0], arg));
    argv.push_back(arg);
  }
  const std::string link = autostart_link();
  if (!launchers_agree_on(argv[0])) {
    if (!launchers_agree_on(link))
      return fail(fmt::format(
          "cannot start {} at login: launchers would not read its path unchanged, nor the path of a link to it ({})",
          argv[0], link));
    // Replaced in one step, so an entry naming the link never finds it missing.
    const std::string folder = link.substr(0, link.rfind('/'));
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
      return fail(fmt::format("cannot start {} at login: cannot create {}: {}", argv[0], folder, std::strerror(errno)));
    const std::string fresh = link + ".new";
    (void)g_remove(fresh.c_str());
    if (symlink(argv[0].c_str(), fresh.c_str()) != 0 || g_rename(fresh.c_str(), link.c_str()) != 0) {
      const int e = errno;
      (void)g_remove(fresh.c_str());
      return fail(fmt::format("cannot start {} at login: cannot link {} to it: {}", argv[0], link, std::strerror(e)));
    }
    argv[0] = link;
  } else if (g_remove(link.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", link, std::strerror(errno)));
  }

  std::string dir = autostart_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  KeyFile entry(g_key_file_new());
  g_key_file_set_value(entry.get(), kEntryGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_value(entry.get(), kEntryGroup, G_KEY_FILE_DESKTOP_KEY_VERSION, "1.0");
  g_key_file_set_string(entry.get(), kEntryGroup, G_KEY_FILE_DESKTOP_KEY_NAME, app_name().c_str());
  // Quoted and escaped as desktop entries require already.
  g_key_file_set_value(entry.get(), kEntryGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, desktop_exec_line(argv).c_str());
  g_key_file_set_boolean(entry.get(), kEntryGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(entry.get(), kEntryGroup, "X-GNOME-Autostart-enabled", TRUE);

  // Written whole through a temporary file, so a crash leaves the old entry
  // or the new one; whatever else sits at the name is left alone.
  const std::string file = autostart_file();
  gsize length = 0;
  Chars data(g_key_file_to_data(entry.get(), &length, nullptr));
  const std::string text(data ? data.get() : "", data ? length : 0);
  if (auto written = support::write_file(file, text, support::Durability::Plain); !written)
    return fail(fmt::format("cannot write {}: {}", file, written.error().cause));
  return ok();
}

Status GtkBackend::disable_autostart() {
  std::string file = autostart_file();
  if (g_remove(file.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot remove {}: {}", file, std::strerror(errno)));
  const std::string link = autostart_link();
  if (g_remove(link.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot remove {}: {}", link, std::strerror(errno)));
  return ok();
}

// ---- the rest ----------------------------------------------------------------------------

bool GtkBackend::is_elevated() { return geteuid() == 0; }

Status GtkBackend::open_external(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
    return fail(fmt::format("cannot open \"{}\": not an absolute address", url));
  Error err;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out()))
    return fail(fmt::format("cannot open {}: {}", url, err.text()));
  return ok();
}

Result<PhysicalPosition> GtkBackend::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* mon = gdk_display_get_monitor_at_point(display, x, y);
  int s = mon ? gdk_monitor_get_scale_factor(mon) : 1;
  return PhysicalPosition{x * s, y * s};
}

}  // namespace kerno::gtk
