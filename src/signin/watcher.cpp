#include "src/signin/watcher.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace talvo::signin {

bool signout_watch_step(const shell::WindowHandle& window, const std::string& start_address) {
  return watch_step(window, start_address);
}

void signout_watcher(shell::WindowHandle window, std::string start_address) {
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  } while (signout_watch_step(window, start_address));
}

void focus_recheck(const shell::WindowHandle& window, const std::string& start_address,
                   shell::WindowEvent event) {
  if (event == shell::WindowEvent::FocusGained) (void)signout_watch_step(window, start_address);
}

void install_signout_watch(const shell::WindowHandle& main_window,
                           const std::string& start_address) {
  (void)main_window.on_event([window = main_window, start_address](shell::WindowEvent event) {
    focus_recheck(window, start_address, event);
  });
  try {
    std::thread(signout_watcher, main_window, start_address).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::exit(101);
  }
}

} // namespace talvo::signin
