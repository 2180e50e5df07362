#pragma once
// The page commands around the notification cards: showing a card, taking
// cards away, closing and resizing a card window, and handing a card's
// clicks to the main window's page. All run on the main thread.
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "user_notification/user_notification.hpp"

namespace marovia::user_notification {

// Enqueues the card; never fails.
kerno::Status cmd_show_custom_notification(const kerno::App& app, NotificationPayload payload);
// Sends "notify:hide" (payload: the id, or null) or "notify:clear" (null)
// from `notification-window`; without that window nothing is sent.
kerno::Status cmd_hide_notification(const kerno::App& app, const std::optional<std::string>& id);
kerno::Status cmd_clear_notifications(const kerno::App& app);
// Hides the calling card window and shows the next card 100 ms later.
// Refused for a window that is not one of the two cards.
kerno::Status close_notification_window(const kerno::Window& window, std::optional<bool> deactivate);
// Sets the calling card window to 360 x `height` (held to 1 ... 32767) and
// places it again. Refused for a window that is not one of the two cards.
kerno::Status resize_local_notification(const kerno::Window& window, double height);

// Restore `main` (unminimise, show, focus) and call the portal page's function.
kerno::Status navigate_to_tab_on_main(const kerno::App& app);
kerno::Status location_click_on_main(const kerno::App& app);
kerno::Status open_system_settings_on_main(const kerno::App& app);
// Calls the portal page's disableNotification(type) without restoring `main`.
kerno::Status disable_this_type(const kerno::App& app, const std::string& type);

// The script navigate_to_tab_on_main runs for the card shown last.
std::string navigate_to_tab_script(const std::optional<NotificationPayload>& card);

}  // namespace marovia::user_notification
