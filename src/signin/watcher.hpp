// The sign-out watcher: notices a newer signed-out-at stamp, written by a shared sign-out in
// this or a sibling shell, and signs this shell out locally by clearing the main window's
// browsing data and sending it to the start address. It looks every 1.5 seconds from a thread
// of its own and whenever the main window gains the focus.
#pragma once

#include "platform/shell/shell.hpp"
#include "platform/url/url.hpp"
#include "shared-signin/src/ctx.hpp"
#include "shared-signin/src/lock.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace talvo::signin {

// The newest sign-out stamp (Unix ms) this process has acted on or started from. Written only
// by atomic exchange: the start-up hand-off, talvo_signin_forget_here and the watcher step.
inline std::atomic<std::int64_t> LAST_SEEN{0};

inline constexpr std::string_view kSignedOutElsewhere =
    "signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

// One check against any window with url(), clear_all_browsing_data() and navigate() as in
// shell::WindowHandle. True while the window still answers.
template <class Window> bool watch_step(const Window& window, const std::string& start_address) {
  std::int64_t stamp = signed_out_at(signin_dir());
  // A load, then a separate exchange: two overlapping steps may both act on one stamp, which
  // only clears twice.
  if (stamp > LAST_SEEN.load()) {
    LAST_SEEN.exchange(stamp);
    diag(kSignedOutElsewhere);
    (void)window.clear_all_browsing_data();
    if (url::parse(start_address)) return window.navigate(start_address).has_value();
  }
  return window.url().has_value();
}

// watch_step on the main window; callable from any thread.
bool signout_watch_step(const shell::WindowHandle& window, const std::string& start_address);

// The watcher thread's body: every 1.5 seconds a step, until a step finds the window gone.
void signout_watcher(shell::WindowHandle window, std::string start_address);

// The main window's event hook: a step on focus gained, nothing on other events.
void focus_recheck(const shell::WindowHandle& window, const std::string& start_address,
                   shell::WindowEvent event);

// Called by setup after the main window is built, when shared sign-in is on: registers the
// focus hook (a failure is ignored) and starts the detached watcher thread. When the thread
// cannot be started the program stops.
void install_signout_watch(const shell::WindowHandle& main_window,
                           const std::string& start_address);

} // namespace talvo::signin
