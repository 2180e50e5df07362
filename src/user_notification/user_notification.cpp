/*
 * Queues notification cards and shows them one at a time in one of two card windows.
 * enqueue_notification appends a card. show_next_notification takes the front card under the queue
 * lock, sets showing and records the target label. show_notification_card or show_local_card then
 * builds the window or points its page at the card's address, and show_card_later places and shows
 * it after a short delay. The card's close or its window's destruction clears showing and
 * schedules the next card 100 ms later. Locks are taken queue, then showing, then showing_window.
 * URL handlers turn an address into a card and post its enqueue to the main thread.
 */
#include "user_notification/user_notification.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "config/local_surface.hpp"
#include "kerno/managed.hpp"
#include "support/console.hpp"

namespace marovia::user_notification {
namespace {

using namespace std::chrono_literals;

// A freshly built window waits 60 ms before it is placed and shown, a reused one 120 ms, and the
// next card follows a close by 100 ms.
constexpr auto kBuiltShowDelay = 60ms;
constexpr auto kReusedShowDelay = 120ms;
constexpr auto kNextCardDelay = 100ms;

// A physical length to 32 bits as a cast from a float does: toward zero,
// clamped to the range, a non-number as 0.
std::int64_t to_i32(double v) {
  // Examples: 450.7 gives 450, -3.9 gives -3, and 3e9 gives 2147483647. The result is int64 so
  // later sums can run past 32 bits before saturate_i32.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

// This holds a 64-bit sum to the 32-bit range: 2147483650 gives 2147483647.
std::int32_t saturate_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A card window destroyed from outside (the window manager's close, Alt+F4)
// ends its card as the card's own close does; the next card builds the
// window anew, so no later card is lost to a window that is gone.
void on_card_window_event(kerno::Window& window, const kerno::WindowEvent& event) {
  if (event.kind != kerno::WindowEvent::Kind::Destroyed) return;
  auto& state = notification_state(window.app());
  bool ended = false;
  {
    auto queue = state.queue.lock_anyway();  // the order show_next_notification takes them in
    auto showing = state.showing.lock_anyway();
    // A window whose label differs from showing_window, or a destruction while nothing is showing,
    // leaves the flag as it is.
    if (*showing && *state.showing_window.lock_anyway() == event.label) {
      *showing = false;
      ended = true;
    }
  }
  // The next card is scheduled only after all three locks are released.
  if (!ended) return;
  support::out_line(fmt::format("通知窗口已被关闭 label={}，准备显示下一个通知", event.label));
  show_next_notification_later(window.app());
}

kerno::WindowOptions card_window(const char* label, const std::string& path, double height, bool resizable) {
  kerno::WindowOptions o;
  // The hook is set at build time, so every card window created here frees the queue when
  // destroyed.
  o.on_window_event = on_card_window_event;
  o.label = label;
  o.url = kerno::WindowUrl::app(path);
  o.title = "";
  o.inner_size = kerno::LogicalSize{kCardWidth, height};
  // The window is built hidden and without focus, and show_card_later places it before showing, so
  // it never appears at a default position.
  o.visible = false;
  o.decorations = false;
  o.resizable = resizable;
  o.transparent = true;
  o.always_on_top = true;
  o.focus = false;
  o.skip_taskbar = true;
  config::as_local_surface(o);
  return o;
}

// Page paths have no single quote (encode_query_value), so they can be quoted so.
std::string replace_location_script(const std::string& path) { return "window.location.replace('" + path + "')"; }

void clear_showing(const kerno::App& app) { *notification_state(app).showing.lock_anyway() = false; }

// Places and shows a card window a little after its page was given the card.
void show_card_later(const kerno::App& app, std::string label, bool built, std::optional<double> fallback_height) {
  // The window's label and the presence of fallback_height pick the tag and task name; only local
  // cards pass a height.
  const auto delay = built ? kBuiltShowDelay : kReusedShowDelay;
  const char* tag = fallback_height ? "[local_notification]" : "[notification]";
  const char* name = fallback_height ? "show_local_notification_window_later" : "show_notification_window_later";
  // The timer fires on the runtime while the window work is posted to the main thread. The window
  // is looked up by label then, so one closed in the meantime is skipped.
  app.runtime().spawn_after(delay, name, [app, label = std::move(label), fallback_height, tag]() {
    (void)app.post_to_main([app, label, fallback_height, tag]() {
      auto window = app.window(label);
      if (!window) return;
      double height = kCardHeight;
      if (fallback_height) {
        // The page may have resized its window since: place it by what it is now.
        height = *fallback_height;
        auto size = window->target_inner_size();
        auto scale = window->scale_factor();
        // For example, an inner height of 150 physical pixels at scale 1.5 gives 100. An
        // unreadable size or scale, or a scale of 0 or less, keeps the fallback.
        if (size && scale && *scale > 0) height = size->height / *scale;
      }
      (void)position_notification_window(*window, height);
      if (auto shown = window->show(); !shown)
        support::err_line(fmt::format("{} 显示窗口失败: {}", tag, shown.error()));
    });
  });
}

void show_notification_card(const kerno::App& app, const NotificationPayload& card) {
  auto& state = notification_state(app);
  // window_lock is held while current is set and the window is built or redirected, so another
  // holder waits until this card's address is in place.
  std::unique_lock<std::mutex> window_lock(state.window_lock);
  *state.current.lock_anyway() = card;
  const std::string path = "/notification" + card_query(card);
  bool built = false;
  auto window = app.window(kNotificationLabel);
  if (!window) {
    // Built at its address, so the first page reads its card when it starts.
    auto created = app.create_window(card_window(kNotificationLabel, path, kCardHeight, false));
    if (!created) {
      window_lock.unlock();
      support::err_line(fmt::format("显示通知失败: {}", created.error()));
      // The card is dropped, and clearing showing lets a later enqueue or close show the next one.
      clear_showing(app);
      return;
    }
    built = true;
  } else {
    (void)window->eval(replace_location_script(path));
  }
  show_card_later(app, kNotificationLabel, built, std::nullopt);
}

void show_local_card(const kerno::App& app, const NotificationPayload& card) {
  const std::string path = "/local_notification" + card_query(card);
  bool built = false;
  auto window = app.window(kLocalNotificationLabel);
  if (!window) {
    auto created = app.create_window(card_window(kLocalNotificationLabel, path, kCardHeightWithButton, true));
    if (!created) {
      support::err_line(fmt::format("[local_notification] 显示通知失败: {}", created.error()));
      clear_showing(app);
      return;
    }
    window = *created;
    built = true;
  }
  // The height is set on reused windows too, since the previous local card may have had the other
  // height.
  const double height = card.btn ? kCardHeightWithButton : kCardHeight;
  (void)window->set_size(kerno::LogicalSize{kCardWidth, height});
  if (card.duration) support::out_line(fmt::format("duration: {}", *card.duration));
  // A built window already loads path, so only a reused one is redirected.
  if (!built) (void)window->eval(replace_location_script(path));
  show_card_later(app, kLocalNotificationLabel, built, height);
}

void append_pair(std::string& query, std::string_view key, const std::string& value) {
  // The first pair opens with "?" and each later one with "&": title "A B" and body "x" give
  // "?title=A%20B&body=x".
  query += query.empty() ? "?" : "&";
  query += key;
  query += '=';
  query += value;
}

}  // namespace

const support::RecordReader<NotificationPayload>& NotificationPayload::json_reader() {
  // The reader is a function-local static, built once on first call; the language makes that
  // initialisation happen once even across threads.
  static const support::RecordReader<NotificationPayload> reader = [] {
    support::RecordReader<NotificationPayload> r("NotificationPayload");
    // The JSON key contentId fills content_id, and is_local is false when absent.
    r.optional_text("id", &NotificationPayload::id)
        .text("title", &NotificationPayload::title)
        .text("body", &NotificationPayload::body)
        .optional_text("type", &NotificationPayload::type)
        .optional_text("icon", &NotificationPayload::icon)
        .optional_u64("duration", &NotificationPayload::duration)
        .optional_text("click_url", &NotificationPayload::click_url)
        .optional_text("contentId", &NotificationPayload::content_id)
        .boolean_or("is_local", &NotificationPayload::is_local, false)
        .optional_text("btn", &NotificationPayload::btn);
    return r;
  }();
  return reader;
}

NotificationState& notification_state(const kerno::App& app) { return *kerno::managed_state<NotificationState>(app); }

void enqueue_notification(const kerno::App& app, NotificationPayload card) {
  auto& state = notification_state(app);
  {
    auto queue = state.queue.lock_anyway();
    queue->push_back(std::move(card));
    support::out_line(fmt::format("通知已加入队列，当前队列长度: {}", queue->size()));
  }
  // showing is read after the queue lock is released, so an enqueue racing with a show may call
  // show_next_notification needlessly; that call rechecks under the lock.
  const bool showing = *state.showing.lock_anyway();
  if (!showing) show_next_notification(app);
}

void show_next_notification(const kerno::App& app) {
  auto& state = notification_state(app);
  NotificationPayload card;
  {
    // The flag is tested and set under the queue's lock, so two callers in a
    // row (two closes, or an enqueue while the next card is on its way) take
    // one card, not two.
    auto queue = state.queue.lock_anyway();
    auto showing = state.showing.lock_anyway();
    if (*showing) return;
    // An empty queue leaves showing false, so the next enqueue starts showing at once.
    if (queue->empty()) {
      support::out_line("通知队列为空");
      return;
    }
    card = std::move(queue->front());
    queue->pop_front();
    *showing = true;
    *state.showing_window.lock_anyway() = card.is_local ? kLocalNotificationLabel : kNotificationLabel;
  }
  if (card.is_local)
    show_local_card(app, card);
  else
    show_notification_card(app, card);
}

void show_next_notification_later(const kerno::App& app) {
  // show_next_notification runs on the main thread after the delay; a failed post is ignored.
  app.runtime().spawn_after(kNextCardDelay, "show_next_notification_later",
                            [app]() { (void)app.post_to_main([app]() { show_next_notification(app); }); });
}

std::string encode_query_value(const std::string& value) {
  // Only letters, digits and - . _ ~ pass unencoded, so quotes, spaces, & and = are
  // percent-encoded. No value can break the query or the single-quoted replace script.
  return support::percent_encode(value, support::EncodeSet::unreserved);
}

std::string card_query(const NotificationPayload& card) {
  std::string query;
  append_pair(query, "title", encode_query_value(card.title));
  append_pair(query, "body", encode_query_value(card.body));
  // Local cards carry only title, body, btn and duration; type, icon and contentId are left out of
  // their address.
  if (card.is_local) {
    if (card.btn) append_pair(query, "btn", encode_query_value(*card.btn));
    // The duration is written as plain digits and needs no encoding.
    if (card.duration) append_pair(query, "duration", std::to_string(*card.duration));
    return query;
  }
  if (card.type) append_pair(query, "type", encode_query_value(*card.type));
  if (card.icon) append_pair(query, "icon", encode_query_value(*card.icon));
  if (card.duration) append_pair(query, "duration", std::to_string(*card.duration));
  if (card.content_id) append_pair(query, "contentId", encode_query_value(*card.content_id));
  return query;
}

kerno::Status position_notification_window(const kerno::Window& window, double height) {
  std::optional<kerno::Monitor> monitor;
  if (auto main = window.app().window("main")) {
    // The main window's monitor is preferred, with the card's own monitor as the fallback; each
    // call must succeed and name a monitor.
    if (auto m = main->current_monitor(); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = window.current_monitor(); m && *m) monitor = **m;
  }
  // Without any monitor the window stays where it is and this reports success.
  if (!monitor) return kerno::ok();

  const double s = monitor->scale_factor;
  const std::int64_t w = to_i32(kCardWidth * s);
  const std::int64_t h = to_i32(height * s);
  // Worked example: a monitor at (0, 0), 1920 x 1080, scale 1.5, and a height of 100 give h = 150,
  // margin = 18 and taskbar = 72. Then y = 1080 - (18 + 150 + 72) = 840 and x = 1920 - (w + 18).
  const std::int64_t margin = to_i32(12 * s);
  const std::int64_t taskbar = to_i32(48 * s);
  // In 64 bits, then saturated: a huge card height must not wrap around.
  const std::int32_t x = saturate_i32(std::int64_t{monitor->position.x} + monitor->size.width - (w + margin));
  const std::int32_t y =
      saturate_i32(std::int64_t{monitor->position.y} + monitor->size.height - (margin + h + taskbar));

  support::out_line("[通知定位] 显示器信息:");
  support::out_line(fmt::format("  - 物理尺寸: {}x{}", monitor->size.width, monitor->size.height));
  support::out_line(fmt::format("  - 物理坐标: ({}, {})", monitor->position.x, monitor->position.y));
  support::out_line(fmt::format("  - 缩放因子: {}", s));
  support::out_line(fmt::format("  - 窗口物理尺寸: {}x{}", w, h));
  support::out_line(fmt::format("  - 计算位置: ({}, {})", x, y));
  return window.set_position(kerno::PhysicalPosition{x, y});
}

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  // One leading plus sign is allowed; "+" alone and "" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This rejects a value that would pass UINT64_MAX: "18446744073709551615" parses, while
    // "18446744073709551616" gives nothing. "1a" fails on the letter.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

NotificationUrlParams parse_notification_url(const support::Url& url) {
  NotificationUrlParams p;
  if (!url.query()) return p;
  // A later pair with the same key replaces an earlier one, so a later invalid duration clears an
  // earlier valid one; unknown keys are ignored.
  for (auto& [key, value] : support::form_urlencoded_parse(*url.query())) {
    if (key == "title")
      p.title = value;
    else if (key == "body")
      p.body = value;
    else if (key == "type")
      p.type = value;
    else if (key == "btn")
      p.btn = value;
    else if (key == "contentId")
      p.content_id = value;
    else if (key == "duration")
      p.duration = parse_duration(value);
  }
  return p;
}

NotificationPayload build_notification_record(const NotificationUrlParams& params, bool is_local) {
  NotificationPayload card;
  card.title = params.title.value_or("");
  card.body = params.body.value_or("");
  card.type = params.type;
  card.content_id = params.content_id;
  card.btn = params.btn;
  // An absent or unparsable duration gets kDefaultUrlDuration, and a missing title or body becomes
  // empty.
  card.duration = params.duration.value_or(kDefaultUrlDuration);
  card.is_local = is_local;
  return card;
}

namespace {

void handle_url(const kerno::App& app, const std::string& text, bool is_local) {
  // The address is parsed on the calling thread; only the enqueue is posted to the main thread.
  auto url = support::Url::parse(text);
  if (!url) {
    support::out_line(fmt::format("Invalid URL: {}", url.error()));
    return;
  }
  NotificationPayload card = build_notification_record(parse_notification_url(*url), is_local);
  auto posted =
      app.post_to_main([app, card = std::move(card)]() mutable { enqueue_notification(app, std::move(card)); });
  // When the post fails, the card is dropped after the message.
  if (!posted) support::err_line(fmt::format("显示通知失败: {}", posted.error()));
}

}  // namespace

void handle_notification_url(const kerno::App& app, const std::string& url) { handle_url(app, url, false); }
void handle_local_notification_url(const kerno::App& app, const std::string& url) { handle_url(app, url, true); }

void spawn_notification_url_task(const kerno::App& app, const std::string& url, bool is_local) {
  // The task name tells the two kinds apart; the URL is copied into the task.
  app.spawn(is_local ? "handle_local_notification_url" : "handle_notification_url",
            [app, url, is_local]() { handle_url(app, url, is_local); });
}

}  // namespace marovia::user_notification
