// An X session of its own for a test process: Xvfb on a free display (1920 x 1080, 24 bit)
// with the openbox window manager, so that maximize, full screen, focus and placement behave
// as on a desktop. Queries and requests go over one Xlib connection of the test's main thread;
// requests go through the window manager as a pager would send them.
#pragma once

#include "tests/support/child.hpp"
#include "tests/support/files.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace talvo::test {

using WindowId = unsigned long; // an X window id

// A client area in root coordinates.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Geometry&) const = default;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A captured picture, RGB rows.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb pixel(int x, int y) const;
  // Share of pixels in the rectangle within `tolerance` of `colour` on every channel (0..1).
  double share_of(Rgb colour, Geometry area, int tolerance = 8) const;
};

// Frame widths that the window manager put around a client (_NET_FRAME_EXTENTS).
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

class XSession {
public:
  // Starts Xvfb and openbox and waits until openbox manages the screen. Errors: a program is
  // missing, Xvfb gives no display, or the window manager does not come up within 10 s.
  static Result<std::unique_ptr<XSession>> start();

  // One session for the whole test process, started on first use and stopped at exit.
  // Errors as start(), repeated on every call.
  static Result<XSession*> shared();

  ~XSession(); // stops openbox and Xvfb
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; } // ":N"
  Geometry screen() const;
  Geometry work_area() const; // _NET_WORKAREA of desktop 0

  // Managed top-level windows (_NET_CLIENT_LIST), in mapping order.
  std::vector<WindowId> windows() const;
  std::optional<WindowId> find_by_title(std::string_view title) const; // exact title
  std::vector<WindowId> find_by_pid(int pid) const;                    // _NET_WM_PID
  // The first managed window of the process that is mapped, once there is one.
  std::optional<WindowId> wait_for_pid(int pid, std::chrono::milliseconds timeout) const;
  std::optional<WindowId> wait_for_title(std::string_view title,
                                         std::chrono::milliseconds timeout) const;

  std::string title(WindowId w) const;                // _NET_WM_NAME (UTF-8), else WM_NAME
  int pid(WindowId w) const;                          // _NET_WM_PID, 0 when unset
  std::optional<Geometry> geometry(WindowId w) const; // client area; none when gone
  std::vector<std::string> state(WindowId w) const;   // _NET_WM_STATE atom names
  bool has_state(WindowId w, std::string_view atom) const;
  bool maximized(WindowId w) const; // both maximized atoms
  bool fullscreen(WindowId w) const;
  bool mapped(WindowId w) const;
  FrameExtents frame_extents(WindowId w) const;
  std::optional<WindowId> active_window() const; // _NET_ACTIVE_WINDOW
  // Minimum size from WM_NORMAL_HINTS, when the client sets one.
  std::optional<std::pair<int, int>> min_size_hint(WindowId w) const;

  // Requests to the window manager; each gives once sent, without waiting for the effect.
  void set_maximized(WindowId w, bool on) const;
  void set_fullscreen(WindowId w, bool on) const;
  void resize(WindowId w, int width, int height) const; // client area, as a pager resizes
  void activate(WindowId w) const;
  void close(WindowId w) const; // _NET_CLOSE_WINDOW, as the close button does

  // The screen, or one window's client area cut from it.
  Result<Image> capture(std::optional<WindowId> w = std::nullopt) const;
  // As capture, and kept as artifact_dir()/name + ".png".
  Result<Image> screenshot(std::string_view name, std::optional<WindowId> w = std::nullopt) const;

private:
  XSession() = default;
  unsigned long atom(const char* name) const;
  void send_root_message(WindowId w, const char* type, long d0, long d1, long d2, long d3,
                         long d4) const;

  std::string display_;
  _XDisplay* dpy_ = nullptr;
  std::optional<Child> xvfb_;
  std::optional<Child> wm_;
  std::unique_ptr<TempDir> home_;
};

} // namespace talvo::test
