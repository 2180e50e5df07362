#pragma once
// The desktop price card `wallpaper`: a frameless, transparent window on the
// local page /wallpaper, kept in the desktop layer below every other window.
// Its manager builds, places, embeds and closes it with the hidden relay
// window `interval-window`, whose page sends the card's live data by
// navigating to interval-data addresses. While the card is open the desktop
// wallpaper can be swapped for one of two downloaded images, or put back.
//
// Every operation here that waits (window calls, pauses, downloads) runs in a
// task; the registry lock is never taken on the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kerno/app.hpp"
#include "support/locked.hpp"
#include "support/url.hpp"
#include "window_manager/base.hpp"

namespace marovia::window_manager::managers {

inline constexpr const char* kWallpaperLabel = "wallpaper";
inline constexpr const char* kIntervalLabel = "interval-window";
inline constexpr const char* kWallpaperLogTarget = "Marovia::window_manager::managers::wallpaper";

// The card's design size in a 1920 x 1080 design screen, and its ratio.
inline constexpr double kCardDesignWidth = 447;
inline constexpr double kCardDesignHeight = 294;
inline constexpr double kCardRatio = kCardDesignWidth / kCardDesignHeight;
inline constexpr double kCardMinWidth = 200;
inline constexpr double kCardMaxWidth = 2000;
inline constexpr double kCardMinHeight = kCardMinWidth / kCardRatio;
inline constexpr double kCardMaxHeight = kCardMaxWidth / kCardRatio;
// Height limits of the step resize of a registered card.
inline constexpr double kStepMinHeight = 150;
inline constexpr double kStepMaxHeight = 1500;

// Bounds of one image download.
struct WallpaperDownloadLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};
  std::uint64_t max_bytes = 50ull * 1024 * 1024;
  long max_redirects = 5;
  // Plain http to this machine: only the local environment's stand-in portal
  // serves its images that way. Elsewhere a loopback address over http is a
  // local service, never an image host, and is refused like any http address.
  bool allow_http_loopback = false;
};

// The card's settings, managed by the application (tests replace them):
// the two built-in image addresses, the download bounds and the images
// tried, in order, when no earlier wallpaper was saved (after the desktop's
// own default). A candidate "<folder>/*.jpg" stands for the first such file
// of that folder by byte order of the names.
struct WallpaperSettings {
  std::string paper1_url;
  std::string paper2_url;
  WallpaperDownloadLimits limits;
  std::vector<std::string> default_candidates;

  static WallpaperSettings defaults();
};

// What the application hands the card: the registry field of its state and
// the environment's interval page address (the origin a caller's interval
// address must share, unless it is on a remote command scope's https host).
struct WallpaperContext {
  std::shared_ptr<RegistryField> registry;
  std::string env_interval_url;
};

// The user's wallpaper as the first manager of the process found it.
struct WallpaperState {
  support::Locked<std::optional<std::string>> saved_wallpaper_path;
  // The whole setting the path was read from (light and dark images,
  // layout), saved at the same moment, so that a restore puts back each key.
  support::Locked<std::optional<kerno::SavedWallpaper>> saved_wallpaper_setting;
};

// The registry field, when the application handed one in.
RegistryField* wallpaper_registry(const kerno::App& app);
// The managed settings, or the defaults when none are managed.
WallpaperSettings wallpaper_settings(const kerno::App& app);
// The managed state, created on first use.
std::shared_ptr<WallpaperState> wallpaper_state(const kerno::App& app);

// ---- the manager ---------------------------------------------------------

class WallpaperManager : public BaseWindowManager {
 public:
  WallpaperManager(const kerno::App& app, ManagedWindowConfig config, std::uint8_t mode);

  bool handles_url(const std::string& url) const override;
  std::any as_any() override { return this; }

  std::optional<std::string> interval_label;
  bool minimize_main = true;
  std::uint8_t mode = 0;
};

// Builds a manager for `mode`: reads (and, the first time, saves) the
// desktop wallpaper path, and sizes the card for main's monitor.
std::unique_ptr<WallpaperManager> new_wallpaper_manager(const kerno::App& app, std::uint8_t mode);

// (447 k, 294 k) logical, k the smaller of the monitor's logical width / 1920
// and height / 1080.
kerno::Result<kerno::LogicalSize> adapted_wallpaper_size(const kerno::Window& window);
// The same for a monitor; an error when its scale gives no usable k.
kerno::Result<kerno::LogicalSize> adapted_size_for(const kerno::Monitor& monitor);

kerno::Status embed_wallpaper_window(const kerno::Window& window);
// Closes the card, then the manager's relay window, each with its pauses.
kerno::Status close_wallpaper_windows(WallpaperManager& manager);

// ---- the desktop wallpaper -------------------------------------------------

kerno::Result<std::filesystem::path> wallpaper_cache_dir();
// Writes the file whole: its folder is made, a temporary file renamed over it.
kerno::Status save_wallpaper_file(const std::filesystem::path& path, std::string_view bytes);
kerno::Status set_desktop_wallpaper(const kerno::App& app, const std::string& path);
kerno::Status restore_desktop_wallpaper(const kerno::App& app);

// The path a wallpaper reading gives, when it may be saved as the user's own:
// a path under 1024 bytes, UTF-8, not inside the cache folder.
std::optional<std::string> savable_wallpaper_path(const kerno::Result<std::string>& reading);

// Downloads one PNG image: https (http to loopback hosts only, redirects
// too), 2xx, the PNG signature, the bounds. Errors "下载失败: {e}" for the
// request and its status, "获取字节失败: {e}" for the body. Returns at once;
// `done` gets the outcome once, on the HTTP client's thread (a refused
// address: at once, on the caller's), so it hands any longer work to a task.
using WallpaperImageDone = std::function<void(kerno::Result<std::string>)>;
void start_wallpaper_image_download(const std::string& url, const WallpaperDownloadLimits& limits,
                                    WallpaperImageDone done);

// ---- opening and closing ---------------------------------------------------

// The value of the first "{key}=" anywhere in `query`, up to the next "&".
std::optional<std::string> wallpaper_query_value(std::string_view query, std::string_view key);
// "1" -> 1, "2" -> 2, anything else 0.
std::uint8_t wallpaper_mode_number(std::string_view text);

// The caller's interval page address, when it may be opened: http(s) on the
// origin of `env_interval_url`, or https on a host of a remote command scope
// of `interval-window`. Error "Invalid interval URL: {why}".
kerno::Result<std::string> checked_interval_url(const std::string& url, const std::string& env_interval_url);

// The opening sequence, begun in the calling task. An image download holds
// no task: the steps after it run in a new task once the image is in. `done`
// gets the manager back with the outcome, in a task, once.
using WallpaperOpened = std::function<void(std::unique_ptr<WallpaperManager> manager, kerno::Status status)>;
void open_wallpaper_window(std::unique_ptr<WallpaperManager> manager, const std::string& interval_url,
                           WallpaperOpened done);

// The router path: a task body; `ended` (when given) runs once the opening's
// outcome is handled, in a task.
void handle_wallpaper_url(const kerno::App& app, const std::string& url, const std::string& interval_url,
                          std::function<void()> ended = {});
void spawn_handle_wallpaper_url(const kerno::App& app, const std::string& url, const std::string& interval_url);

// The two commands (task bodies). The opening answers through `done`, once,
// in a task.
void open_wallpaper_with_manager(const kerno::App& app, const std::string& mode, const std::string& interval_url,
                                 std::function<void(kerno::Status)> done);
kerno::Status close_wallpaper_with_manager(const kerno::App& app);

// The payload of an interval-data address, or none when `url` is not one:
// the raw text after the first "data=" of its query as a JSON string, or null.
std::optional<kerno::json> interval_payload(const std::string& url);
// Whether `url` is an interval-data address, judged without reading its
// query: a long address is classified as cheaply as a short one.
bool is_interval_address(std::string_view url);
// The same, giving the address parsed up to its query when it is one.
std::optional<support::Url> interval_address_head(std::string_view url);
// The longest interval-data address relayed; a longer one is refused with
// "interval-window 的地址过长（{n} 字节，上限 2097152 字节），已拒绝".
inline constexpr std::size_t kIntervalAddressLimit = 2 * 1024 * 1024;
// The messages of one relay window, handed on in order by one task at a time.
struct IntervalRelay;
std::shared_ptr<IntervalRelay> make_interval_relay();
// The top-frame answer hook of `interval-window`, opened on `opened_origin`:
// an interval-data address is dropped at once and, when the interval page
// itself asked for it (NavigationRequest::from_trusted_document), its
// payload emitted later, by a task, off the main thread.
bool handle_interval_navigation(const kerno::App& app, const std::string& opened_origin,
                                const std::shared_ptr<IntervalRelay>& relay, const kerno::NavigationRequest& request);

// ---- sizing ------------------------------------------------------------------

struct CardSize {
  double width = 0;
  double height = 0;
  bool operator==(const CardSize&) const = default;
};

// delta / 5 within 1 to 20 (1 when not a number).
double direction_step(double delta);
// The step resize: none for an unknown direction. Heights within
// [min_height, max_height].
std::optional<CardSize> size_by_direction(CardSize current, const std::string& direction, double delta,
                                          double min_height, double max_height);
// The ratio-keeping drag resize, rounded to three decimals; none for an unknown direction.
std::optional<CardSize> size_realtime(CardSize current, double dx, double dy, const std::string& direction);
CardSize size_proportional(CardSize current, double factor);

kerno::Result<std::pair<CardSize, double>> get_wallpaper_logical_size(const WallpaperManager& manager);
kerno::Status set_wallpaper_logical_size(const WallpaperManager& manager, double width, double height);
kerno::Status resize_by_direction(WallpaperManager& manager, const std::string& direction, double delta);
kerno::Status resize_realtime(WallpaperManager& manager, double dx, double dy, const std::string& direction);
kerno::Status resize_proportional(WallpaperManager& manager, double factor);
kerno::Status reset_size(WallpaperManager& manager);
kerno::Status open_devtools(WallpaperManager& manager);
kerno::Status reload_wallpaper_page(WallpaperManager& manager);

kerno::Status fallback_resize_by_direction(WallpaperManager& manager, const std::string& direction, double delta);
kerno::Status fallback_resize_realtime(WallpaperManager& manager, double dx, double dy, const std::string& direction);
kerno::Status fallback_resize_proportional(WallpaperManager& manager, double factor);
kerno::Status fallback_reset_size(WallpaperManager& manager);

// The six commands (task bodies).
kerno::Status resize_wallpaper_by_direction(const kerno::App& app, const std::string& direction, double delta);
kerno::Status resize_wallpaper_realtime(const kerno::App& app, double dx, double dy, const std::string& direction);
kerno::Status resize_wallpaper_proportional(const kerno::App& app, double factor);
kerno::Status reset_wallpaper_size(const kerno::App& app);
kerno::Status open_wallpaper_devtools(const kerno::App& app);
kerno::Status resize_wallpaper_window(const kerno::App& app);

}  // namespace marovia::window_manager::managers
