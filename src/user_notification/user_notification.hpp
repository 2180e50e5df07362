#pragma once
// Notification cards: the card record, the application's one queue of cards,
// the two card windows near the bottom-right corner of the screen, and the
// hand-over of a card's content to its page through the page address.
//
// Every queue and window step runs on the main thread: the command runs
// there, and the URL tasks and the delayed steps post their work to it.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "support/json.hpp"
#include "support/locked.hpp"
#include "support/url.hpp"

namespace marovia::user_notification {

inline constexpr const char* kNotificationLabel = "notification-window";
inline constexpr const char* kLocalNotificationLabel = "local-notification-window";
// Card width and the heights a card is placed by, logical pixels.
inline constexpr double kCardWidth = 360;
inline constexpr double kCardHeight = 155;
inline constexpr double kCardHeightWithButton = 200;
// Duration of a card that arrives by URL without a readable one.
inline constexpr std::uint64_t kDefaultUrlDuration = 5000;

struct NotificationPayload {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  std::optional<std::string> type;
  std::optional<std::string> icon;
  std::optional<std::uint64_t> duration;  // milliseconds
  std::optional<std::string> click_url;
  std::optional<std::string> content_id;  // JSON key "contentId"
  bool is_local = false;
  std::optional<std::string> btn;

  bool operator==(const NotificationPayload&) const = default;
  // By exact keys (unknown keys ignored), or an array of the ten fields in order.
  static const support::RecordReader<NotificationPayload>& json_reader();
};

// The application's card state. Each value has its own lock; a lock left by
// a panicking holder is taken over with its content.
struct NotificationState {
  support::Locked<std::deque<NotificationPayload>> queue;
  // A card has been taken from the queue and not closed yet.
  support::Locked<bool> showing;
  // The label of the card window that holds the card taken (meaningful
  // while `showing` is true).
  support::Locked<std::string> showing_window;
  // The notification card shown last (local cards are not kept); never cleared.
  support::Locked<std::optional<NotificationPayload>> current;
  // Serialises the notification card's window step.
  std::mutex window_lock;
};
NotificationState& notification_state(const kerno::App& app);

// Appends the card and, when none is showing, shows the next one at once.
void enqueue_notification(const kerno::App& app, NotificationPayload card);
// Takes the oldest card and shows it, unless a card is already showing.
void show_next_notification(const kerno::App& app);
// 100 ms later, on the main thread: show_next_notification.
void show_next_notification_later(const kerno::App& app);

// The page query of a card: "?title=..&body=.." and the card's other fields
// (notification card: type, icon, duration, contentId; local card: btn,
// duration), values encoded by encode_query_value.
std::string card_query(const NotificationPayload& card);
// Every byte but ASCII letters, digits and - . _ ~ as %XX, so the text can
// sit inside a single-quoted script string.
std::string encode_query_value(const std::string& value);

// Places a card window at the bottom-right of the monitor of `main` (else of
// its own monitor; neither: not moved) for a card `height` logical pixels
// high. The move's error, if any.
kerno::Status position_notification_window(const kerno::Window& window, double height);

// What a notification URL's query gives; absent when missing.
struct NotificationUrlParams {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> type;
  std::optional<std::string> btn;
  std::optional<std::string> content_id;
  std::optional<std::uint64_t> duration;
  bool operator==(const NotificationUrlParams&) const = default;
};
NotificationUrlParams parse_notification_url(const support::Url& url);
NotificationPayload build_notification_record(const NotificationUrlParams& params, bool is_local);
// The unsigned decimal a duration pair holds: an optional "+", then digits
// only, within 64 bits; otherwise none.
std::optional<std::uint64_t> parse_duration(std::string_view text);

// The tasks the main navigation router starts for "myapp://notification" and
// "myapp://local_notification" addresses: read the card from the URL and
// enqueue it on the main thread.
void handle_notification_url(const kerno::App& app, const std::string& url);
void handle_local_notification_url(const kerno::App& app, const std::string& url);
void spawn_notification_url_task(const kerno::App& app, const std::string& url, bool is_local);

}  // namespace marovia::user_notification
