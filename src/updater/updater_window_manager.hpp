#pragma once
// The update window: built on an update offer, owned by and centred on
// `main`, closed when `main` loses the focus while minimised; while it is
// open the main page's overlay is shown, and hidden once it is gone.
#include <memory>
#include <optional>

#include "kerno/app.hpp"
#include "kerno/signal.hpp"
#include "support/locked.hpp"

namespace marovia::updater {

inline constexpr const char* kUpdaterWindowLabel = "updater-window";

inline constexpr const char* kShowOverlayScript =
    "if (window.globalOverlay && typeof window.globalOverlay.show === 'function') { window.globalOverlay.show(); }";
inline constexpr const char* kHideOverlayScript = "window.globalOverlay.hide()";

// Runs a script in main, when main is there; its result is not needed.
void eval_in_main(const kerno::App& app, const char* script);

// label updater-window, page /updater, 360 x 400, frameless, transparent, fixed size.
kerno::WindowOptions update_window_options();

// Places updater-window over the centre of main (physical pixels); nothing
// when either is missing or a measurement fails.
void center_updater_window(const kerno::App& app);
// Task: 60 ms later, center_updater_window.
void center_updater_window_later(const kerno::App& app);

// Shows the overlay about every 100 ms for the first 3 s or until `stop`,
// then sends `done`.
void show_update_overlay_task(const kerno::App& app, kerno::Signal::Receiver stop, kerno::Signal::Sender done);
// Hides the overlay once `done` came.
void hide_update_overlay_task(const kerno::App& app, kerno::Signal::Receiver done);

// The two ends the update window's hook keeps, each taken out once.
struct OverlaySlots {
  support::Locked<std::optional<kerno::Signal::Sender>> stop;
  support::Locked<std::optional<kerno::Signal::Receiver>> done;
};
void hide_overlay_on_updater_event(const kerno::App& app, const std::shared_ptr<OverlaySlots>& slots,
                                   const kerno::WindowEvent& event);

// Window-event hook of main while an update window was built.
void on_main_window_event_for_updater(const kerno::App& app, const kerno::WindowEvent& event);

// Steps after an update offer without the only-check flag: the window, the
// overlay tasks and hooks, the owner, the centring.
void open_update_window(const kerno::App& app);

}  // namespace marovia::updater
