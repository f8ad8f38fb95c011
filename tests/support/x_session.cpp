/*
 * Starts a private Xvfb with openbox on it, and lets tests look at and steer the windows shown
 * there. start() learns the display number through a pipe, connects, starts openbox and waits
 * until it manages the screen. Queries mostly read window properties through read_property and
 * read_longs, where a vanished window or a missing property gives an empty result. Changes are
 * messages to the root window that openbox carries out in its own time, so a test must wait for
 * the effect. Captures copy pixels of the root window into an Image.
 */
#include "tests/support/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace talvo::test {
namespace {

// Windows come and go under the tests' feet; a request on a gone window must not end the
// test process, which is what Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) {
  // Xlib ignores this value. The failed call still reports the error through its own result, which
  // the functions below test.
  return 0;
}

// One desktop, no margins, no edge resistance, and no popups while resizing or switching desktops.
// New windows take the focus. The empty keyboard and mouse sections define no bindings.
constexpr std::string_view kOpenboxRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength></resistance>
  <focus>
    <focusNew>yes</focusNew>
    <followMouse>no</followMouse>
    <focusLast>yes</focusLast>
    <underMouse>no</underMouse>
  </focus>
  <placement><policy>Smart</policy><center>yes</center><monitor>Primary</monitor></placement>
  <theme>
    <name>Clearlooks</name>
    <titleLayout>NLIMC</titleLayout>
    <keepBorder>yes</keepBorder>
    <animateIconify>no</animateIconify>
  </theme>
  <desktops><number>1</number><firstdesk>1</firstdesk><popupTime>0</popupTime></desktops>
  <resize><drawContents>yes</drawContents><popupShow>Never</popupShow></resize>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse></mouse>
  <menu></menu>
  <applications></applications>
</openbox_config>
)";

// Owns the buffer that Xlib allocates for one property read. It cannot be copied, since two owners
// would free the buffer twice. Use a fresh object for each read: a second read into the same one
// would overwrite data without freeing it.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
};

bool read_property(Display* dpy, Window w, Atom name, Atom type, Property& p) {
  unsigned long after = 0;
  // The length is in units of 32 bits, so up to 4 MiB is read. A missing property still returns
  // Success, with type None, which is why the status alone does not decide.
  const int r = XGetWindowProperty(dpy, w, name, 0, 1 << 20, False, type, &p.type, &p.format,
                                   &p.count, &after, &p.data);
  return r == Success && p.data != nullptr && p.type != None;
}

// Gives an empty vector for a missing property, a vanished window or a format other than 32, so
// callers check the size before they index.
std::vector<long> read_longs(Display* dpy, Window w, Atom name, Atom type) {
  Property p;
  if (!read_property(dpy, w, name, type, p) || p.format != 32) return {};
  // Xlib hands out format 32 items as C longs, which take 8 bytes on 64-bit Linux; reading them as
  // 32-bit integers would split each one.
  const long* v = reinterpret_cast<const long*>(p.data);
  return std::vector<long>(v, v + p.count);
}

// Collects text up to the newline, since the number may arrive in pieces: "9" and then "9\n" give
// "99". The caller keeps ownership of fd.
Result<std::string> read_display_number(int fd) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos) {
    // Worked out anew on each turn from the fixed end, so interruptions and partial reads do not
    // stretch the 10 s. A poll that times out comes back here and ends in the error.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("Xvfb gave no display within 10 s");
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::unexpected("Xvfb ended before giving a display");
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

} // namespace

Rgb Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // Three bytes a pixel, row after row without padding: in an image 1920 wide, x = 2, y = 1 starts
  // at (1920 + 2) * 3 = 5766. The cast keeps the product out of int arithmetic.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Gives the share, 0 to 1, of pixels whose three channels each differ by at most tolerance. The
// area is first cut to the image and the rest is not counted: x = -10 with width 20 looks at
// columns 0 to 9. An area wholly outside gives 0.
double Image::share_of(Rgb colour, Geometry area, int tolerance) const {
  long total = 0, hits = 0;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y) {
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
      const Rgb p = pixel(x, y);
      ++total;
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance)
        ++hits;
    }
  }
  return total == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(total);
}

Result<std::unique_ptr<XSession>> XSession::start() {
  static std::once_flag handler_once;
  // The error handler is global to the process, and XInitThreads has to come before other Xlib
  // calls, so both are done once, before the first connection.
  std::call_once(handler_once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
  });

  // Each child and the connection go into s as soon as they exist; an early return destroys s,
  // which stops what was started so far.
  std::unique_ptr<XSession> s(new XSession());
  s->home_ = std::make_unique<TempDir>("talvo-xsession");
  const auto logs = artifact_dir();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  // With -displayfd, Xvfb picks a free display number itself and writes it to the pipe, so
  // concurrent sessions need not agree on one. -noreset keeps the server from resetting when its
  // last client leaves.
  auto xvfb = Child::start({.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                            .env = std::nullopt,
                            .out = logs / "xvfb.log",
                            .err = logs / "xvfb.log",
                            .pass_fds = {fds[1]}});
  ::close(fds[1]);
  // The parent's write end is closed by now. If it stayed open, read_display_number would see no
  // end of file when Xvfb dies early and would wait out its 10 s.
  if (!xvfb) {
    ::close(fds[0]);
    return std::unexpected(xvfb.error());
  }
  s->xvfb_.emplace(std::move(*xvfb));
  auto number = read_display_number(fds[0]);
  ::close(fds[0]);
  if (!number) return std::unexpected(number.error());
  s->display_ = ":" + *number;

  s->dpy_ = XOpenDisplay(s->display_.c_str());
  if (s->dpy_ == nullptr) return std::unexpected("cannot open display " + s->display_);

  const auto rc = s->home_->path() / "rc.xml";
  write_text(rc, kOpenboxRc);
  const std::string home = s->home_->path().string();
  auto wm = Child::start(
      {.argv = {"openbox", "--sm-disable", "--config-file", rc.string()},
       .env = std::vector<std::string>{"DISPLAY=" + s->display_, "HOME=" + home,
                                       "XDG_CONFIG_HOME=" + home + "/config",
                                       "XDG_CACHE_HOME=" + home + "/cache", "PATH=/usr/bin:/bin"},
       .out = logs / "openbox.log",
       .err = logs / "openbox.log",
       .pass_fds = {}});
  if (!wm) return std::unexpected(wm.error());
  s->wm_.emplace(std::move(*wm));

  Display* dpy = s->dpy_;
  // A running window manager names a small window of its own in this property of the root, and
  // that window names itself in the same property. Both are checked, because the root's value
  // alone could point to a window that is gone. Messages sent before this point might find nobody
  // to obey them.
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  const Window root = DefaultRootWindow(dpy);
  const bool up = wait_until(
      [&] {
        const auto on_root = read_longs(dpy, root, check, XA_WINDOW);
        if (on_root.empty()) return false;
        const auto on_self = read_longs(dpy, static_cast<Window>(on_root[0]), check, XA_WINDOW);
        return !on_self.empty() && on_self[0] == on_root[0];
      },
      std::chrono::seconds(10));
  if (!up) return std::unexpected("openbox did not take the screen within 10 s");
  return s;
}

// The first call starts the session and later calls get the same one, which lives until the
// process exits. A failure is kept as well: later calls return the same error without another try.
// The pointer remains owned by the static here.
Result<XSession*> XSession::shared() {
  static Result<std::unique_ptr<XSession>> session = start();
  if (!session) return std::unexpected(session.error());
  return session->get();
}

// Disconnects before stopping Xvfb, because Xlib ends the process when it finds its connection
// broken. After a failed start() some members are still empty, hence the tests.
XSession::~XSession() {
  if (dpy_) XCloseDisplay(dpy_);
  if (wm_) wm_->stop();
  if (xvfb_) xvfb_->stop();
}

unsigned long XSession::atom(const char* name) const {
  // False means the atom is created if nobody has used the name yet; a property read with such an
  // atom simply finds nothing.
  return XInternAtom(dpy_, name, False);
}

Geometry XSession::screen() const {
  const int s = DefaultScreen(dpy_);
  return {0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
}

// The property holds four numbers for each desktop; the first four are used, and the configuration
// above has one desktop. Without the property the whole screen is returned.
Geometry XSession::work_area() const {
  const auto v = read_longs(dpy_, DefaultRootWindow(dpy_), atom("_NET_WORKAREA"), XA_CARDINAL);
  if (v.size() < 4) return screen();
  return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
          static_cast<int>(v[3])};
}

// The window manager keeps this list, so it holds the windows it manages, the earliest mapped
// first. A listed window may be gone by the time it is queried.
std::vector<WindowId> XSession::windows() const {
  XSync(dpy_, False);
  const auto v = read_longs(dpy_, DefaultRootWindow(dpy_), atom("_NET_CLIENT_LIST"), XA_WINDOW);
  return {v.begin(), v.end()};
}

std::optional<WindowId> XSession::find_by_title(std::string_view title) const {
  for (WindowId w : windows()) {
    // The parameter hides the method of the same name, hence this->. Searching for an empty title
    // also matches a window that has no name or has just gone.
    if (this->title(w) == title) return w;
  }
  return std::nullopt;
}

std::vector<WindowId> XSession::find_by_pid(int pid) const {
  std::vector<WindowId> out;
  for (WindowId w : windows()) {
    // A window without _NET_WM_PID reads as 0, so looking for pid 0 finds those windows.
    if (this->pid(w) == pid) out.push_back(w);
  }
  return out;
}

// A process may own several windows, some of them not shown; the first viewable one is taken, and
// a timeout gives nullopt.
std::optional<WindowId> XSession::wait_for_pid(int pid, std::chrono::milliseconds timeout) const {
  std::optional<WindowId> found;
  wait_until(
      [&] {
        for (WindowId w : find_by_pid(pid)) {
          if (mapped(w)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<WindowId> XSession::wait_for_title(std::string_view title,
                                                 std::chrono::milliseconds timeout) const {
  std::optional<WindowId> found;
  wait_until(
      [&] {
        found = find_by_title(title);
        return found && mapped(*found);
      },
      timeout);
  // After a timeout, found may hold a window that has the title but is not shown, so it is tested
  // again before it is returned.
  return found && mapped(*found) ? found : std::nullopt;
}

// Prefers the UTF-8 name and falls back to the older WM_NAME, whose bytes are returned unconverted
// whatever their encoding. No usable name gives an empty string.
std::string XSession::title(WindowId w) const {
  Property p;
  if (read_property(dpy_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), p) && p.format == 8)
    return std::string(reinterpret_cast<const char*>(p.data), p.count);
  Property q;
  if (read_property(dpy_, w, XA_WM_NAME, AnyPropertyType, q) && q.format == 8)
    return std::string(reinterpret_cast<const char*>(q.data), q.count);
  return {};
}

int XSession::pid(WindowId w) const {
  const auto v = read_longs(dpy_, w, atom("_NET_WM_PID"), XA_CARDINAL);
  return v.empty() ? 0 : static_cast<int>(v[0]);
}

// Position on the screen and size of the client area, without the frame. The window manager puts
// the window inside a frame, so its attributes give a position relative to that: with the client
// at 4,24 in a frame at 100,50, only the translation gives 104,74.
std::optional<Geometry> XSession::geometry(WindowId w) const {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Geometry{x, y, a.width, a.height};
}

std::vector<std::string> XSession::state(WindowId w) const {
  std::vector<std::string> out;
  for (long a : read_longs(dpy_, w, atom("_NET_WM_STATE"), XA_ATOM)) {
    // Xlib allocates the name, so it is copied and then freed.
    char* name = XGetAtomName(dpy_, static_cast<Atom>(a));
    if (name) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

bool XSession::has_state(WindowId w, std::string_view atom_name) const {
  const auto s = state(w);
  return std::find(s.begin(), s.end(), atom_name) != s.end();
}

// True only with both directions set; a window maximized in height alone does not count.
bool XSession::maximized(WindowId w) const {
  return has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
         has_state(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool XSession::fullscreen(WindowId w) const {
  return has_state(w, "_NET_WM_STATE_FULLSCREEN");
}

bool XSession::mapped(WindowId w) const {
  XWindowAttributes a{};
  // IsViewable requires the ancestors to be mapped as well, so a window whose frame is hidden does
  // not pass. A window covered by others does.
  return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
}

FrameExtents XSession::frame_extents(WindowId w) const {
  const auto v = read_longs(dpy_, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
  if (v.size() < 4) return {};
  // The property's order is left, right, top, bottom, and the values are passed on in that order.
  return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
          static_cast<int>(v[3])};
}

std::optional<WindowId> XSession::active_window() const {
  XSync(dpy_, False);
  const auto v = read_longs(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  // The window manager writes 0 here when no window is active.
  if (v.empty() || v[0] == 0) return std::nullopt;
  return static_cast<WindowId>(v[0]);
}

std::optional<std::pair<int, int>> XSession::min_size_hint(WindowId w) const {
  XSizeHints hints{};
  long supplied = 0;
  // The two minimum fields mean something only when the program has set PMinSize.
  if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize))
    return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

// Sends a request to the window manager, addressed to the root but about w. The masks bring it to
// the client that has claimed control of the root's children. The final XSync makes sure the
// server has processed the request, not that openbox has acted on it.
void XSession::send_root_message(WindowId w, const char* type, long d0, long d1, long d2, long d3,
                                 long d4) const {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom(type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = d0;
  e.xclient.data.l[1] = d1;
  e.xclient.data.l[2] = d2;
  e.xclient.data.l[3] = d3;
  e.xclient.data.l[4] = d4;
  XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(dpy_, False);
}

// Source indication 2: a pager, i.e. the user's own action, which the window manager obeys.
void XSession::set_maximized(WindowId w, bool on) const {
  // 1 adds and 0 removes, so repeating a call changes nothing. Both directions travel in one
  // message.
  send_root_message(w, "_NET_WM_STATE", on ? 1 : 0,
                    static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                    static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2, 0);
}

void XSession::set_fullscreen(WindowId w, bool on) const {
  send_root_message(w, "_NET_WM_STATE", on ? 1 : 0,
                    static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0, 2, 0);
}

void XSession::resize(WindowId w, int width, int height) const {
  // The bits for x and y (8 and 9) stay clear, so the two zeros sent for them are ignored and only
  // the size is requested.
  const long flags = (1L << 10) | (1L << 11) | (2L << 12); // width, height; from a pager
  send_root_message(w, "_NET_MOVERESIZE_WINDOW", flags, 0, 0, width, height);
}

void XSession::activate(WindowId w) const {
  send_root_message(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0, 0, 0);
}

void XSession::close(WindowId w) const {
  // Here the time comes first and the source second, the reverse of activate(). This is a request
  // to close: the program may ask the user first or stay open.
  send_root_message(w, "_NET_CLOSE_WINDOW", CurrentTime, 2, 0, 0, 0);
}

// Reads the screen, not the window's own contents, so whatever covers the window appears in the
// picture. Without w the whole screen is taken.
Result<Image> XSession::capture(std::optional<WindowId> w) const {
  Geometry area = screen();
  if (w) {
    const auto g = geometry(*w);
    if (!g) return std::unexpected("window is gone");
    // Only the part on the screen can be read back.
    const int x0 = std::max(0, g->x), y0 = std::max(0, g->y);
    // A window at x = -50 with width 300 gives x0 = 0 and x1 = 250: the image is 250 wide, and its
    // column 0 is the window's column 50.
    const int x1 = std::min(area.width, g->x + g->width);
    const int y1 = std::min(area.height, g->y + g->height);
    if (x1 <= x0 || y1 <= y0) return std::unexpected("window is off the screen");
    area = {x0, y0, x1 - x0, y1 - y0};
  }
  XSync(dpy_, False);
  XImage* img =
      XGetImage(dpy_, DefaultRootWindow(dpy_), area.x, area.y, static_cast<unsigned>(area.width),
                static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (img == nullptr) return std::unexpected("XGetImage failed");
  Image out{area.width, area.height, {}};
  out.rgb.resize(static_cast<std::size_t>(area.width) * area.height * 3);
  // Scales one colour field to 0 to 255. For mask 0xf800 the shift is 11 and max is 31, so a field
  // of 31 gives 255 and 16 gives 131. A mask of 0 must return first, since the search for its
  // lowest set bit would never end.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
      ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  // Runs in the order that Image::pixel expects: rows from the top, and red, green, blue within
  // each pixel.
  std::size_t i = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      out.rgb[i++] = channel(p, img->red_mask);
      out.rgb[i++] = channel(p, img->green_mask);
      out.rgb[i++] = channel(p, img->blue_mask);
    }
  }
  XDestroyImage(img);
  return out;
}

Result<Image> XSession::screenshot(std::string_view name, std::optional<WindowId> w) const {
  auto img = capture(w);
  if (!img) return img;
  const auto dir = artifact_dir();
  const auto ppm = dir / (std::string(name) + ".ppm");
  const auto png = dir / (std::string(name) + ".png");
  // A binary PPM is this short header followed by the raw triples, which is just how Image stores
  // them.
  std::string data =
      "P6\n" + std::to_string(img->width) + " " + std::to_string(img->height) + "\n255\n";
  data.append(reinterpret_cast<const char*>(img->rgb.data()), img->rgb.size());
  if (!write_text(ppm, data)) return std::unexpected("cannot write " + ppm.string());
  // PNG for people to look at; the PPM stays when no converter is at hand.
  ChildSpec spec;
  spec.argv = {"convert", ppm.string(), png.string()};
  auto convert = Child::start(spec);
  // A converter that is missing, fails or takes over 20 s is no error: the image is returned all
  // the same.
  if (convert && convert->wait(std::chrono::seconds(20)) == 0) {
    std::error_code ec;
    std::filesystem::remove(ppm, ec);
  }
  return img;
}

} // namespace talvo::test
