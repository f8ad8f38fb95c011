#include "src/main/update.hpp"

#include "platform/process/process.hpp"
#include "platform/sys/sys.hpp"
#include "src/main/installer_signature.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace talvo::update {
namespace {

namespace fs = std::filesystem;

constexpr bool valid_key_setting(std::string_view key) {
  if (key.empty()) return true;
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}
static_assert(valid_key_setting(settings::kInstallerPublisherKey),
              "TALVO_INSTALLER_PUBLISHER_KEY must be empty or 64 hex digits");

constexpr std::size_t kMaxNameLen = 128;
constexpr std::string_view kNotPrivate = "update folder is not private";
constexpr std::string_view kNotStartable = "unsupported installer kind on this system";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string os_error(int err) {
  return std::strerror(err);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F; // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and gives the error, since a failed close can mean lost writes.
  int close_checked() {
    int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? 0 : errno;
  }
};

enum class Entry { Ours, Theirs };

// One candidate for the downloads folder: made 0700 when missing, then taken only as a real
// directory of ours, closed to everyone else. An entry of another user (a folder, a link,
// anything) is Theirs and left exactly as it is; one of ours that is not a real directory is
// not used.
Result<Entry> own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_uid != ::geteuid()) return Entry::Theirs;
  if (!S_ISDIR(st.st_mode)) return fail(kNotPrivate);
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(os_error(errno));
  return Entry::Ours;
}

// The downloads folder. The installer in it is checked and then started, so nobody but us may
// be able to swap it in between: the folder must be ours and closed to everyone else. It lies
// in XDG_RUNTIME_DIR when that is set, a folder of this user's alone; else in the temporary
// folder, where any user can make "talvo-update" first. Past such a folder of another user, ours
// is the per-user name beside it.
Result<fs::path> update_folder() {
  fs::path base;
  if (auto rt = sys::env("XDG_RUNTIME_DIR"); rt && !rt->empty())
    base = *rt;
  else
    base = sys::temp_dir();
  std::error_code ec;
  base = fs::absolute(base, ec);
  if (ec) return std::unexpected(ec.message());
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(ec.message());
  for (const std::string& name :
       {std::string("talvo-update"), "talvo-update-" + std::to_string(::geteuid())}) {
    auto entry = own_folder(base / name);
    if (!entry) return std::unexpected(entry.error());
    if (*entry == Entry::Ours) return base / name;
  }
  return fail(kNotPrivate);
}

Result<void> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Base64 symbol values; the markers below for the other bytes.
constexpr std::uint8_t kSkip = 0x40, kEnd = 0x41, kBad = 0x42;
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i)
    t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['\t'] = t['\n'] = t['\r'] = t[' '] = kSkip;
  t['='] = kEnd;
  return t;
}();

// The same values pre-shifted into their place in a 24-bit group, with every non-symbol
// marked in the top byte, so four symbols are checked and joined with three ORs.
constexpr std::uint32_t kNotSymbol = 0x80000000u;
template <unsigned Shift>
constexpr std::array<std::uint32_t, 256> kPlaced = [] {
  std::array<std::uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = kDecode[i] < 64 ? static_cast<std::uint32_t>(kDecode[i]) << Shift : kNotSymbol;
  return t;
}();

// Moves the download out of reach of the commands: into a new folder of its own whose name
// begins with "." (no installer name can, so talvo_update_begin never makes or truncates a file
// there), under its own name, then makes it read-only. Gives the new path. `fd` is the file
// that will be checked; the new path must name that very file.
Result<fs::path> set_aside(int fd, const struct stat& checked, const fs::path& path) {
  std::string dir = (path.parent_path() / ".checked-XXXXXX").native();
  if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(os_error(errno));
  fs::path moved = fs::path(dir) / path.filename();
  if (::rename(path.c_str(), moved.c_str()) != 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::lstat(moved.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)
    return fail("the checked file was replaced");
  if (::fchmod(fd, 0400) != 0) return std::unexpected(os_error(errno));
  return moved;
}

// Whether this system can start an installer of that name. ".exe" and ".msi" go through
// Windows' `cmd /C start`, which is not here: they would be received and checked only to fail
// at launch.
bool startable_here(std::string_view name) {
#ifdef _WIN32
  (void)name;
  return true;
#else
  const std::string lower = ascii_lower(name);
  return !lower.ends_with(".exe") && !lower.ends_with(".msi");
#endif
}

template <class F> Result<Json> guarded(F&& body) {
  // A failure that escapes as an exception becomes an answer; a lock it held is poisoned by
  // the guard on the way out.
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return fail("internal error");
  }
}

} // namespace

Result<std::string> installer_name(std::string_view filename) {
  std::size_t cut = filename.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
  std::string name;
  name.reserve(last.size());
  for (char c : last) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    if (keep) name.push_back(c);
  }
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return fail("bad installer name");
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.empty() || name.size() > kMaxNameLen) return fail("bad installer name");
  const std::string lower = ascii_lower(name);
  for (std::string_view suffix : {".exe", ".msi", ".appimage", ".deb"}) {
    if (lower.ends_with(suffix)) return name;
  }
  return fail("unsupported installer kind");
}

Result<std::string> decode_base64(std::string_view data) {
  std::string out;
  bool bad = false;
  out.resize_and_overwrite(data.size() / 4 * 3 + 3, [&](char* buf, std::size_t) {
    auto* o = reinterpret_cast<unsigned char*>(buf);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const auto* end = p + data.size();
    std::uint32_t acc = 0; // the low `bits` bits are pending
    unsigned bits = 0;
    while (p < end) {
      // Aligned (nothing pending): eight plain symbols give six whole bytes.
      while (bits == 0 && end - p >= 8) {
        std::uint32_t g =
            kPlaced<18>[p[0]] | kPlaced<12>[p[1]] | kPlaced<6>[p[2]] | kPlaced<0>[p[3]];
        std::uint32_t h =
            kPlaced<18>[p[4]] | kPlaced<12>[p[5]] | kPlaced<6>[p[6]] | kPlaced<0>[p[7]];
        if ((g | h) & kNotSymbol) break;
        o[0] = static_cast<unsigned char>(g >> 16);
        o[1] = static_cast<unsigned char>(g >> 8);
        o[2] = static_cast<unsigned char>(g);
        o[3] = static_cast<unsigned char>(h >> 16);
        o[4] = static_cast<unsigned char>(h >> 8);
        o[5] = static_cast<unsigned char>(h);
        o += 6;
        p += 8;
      }
      // Four plain symbols at a time: 24 bits in, three bytes out, `bits` unchanged.
      while (end - p >= 4) {
        std::uint32_t g =
            kPlaced<18>[p[0]] | kPlaced<12>[p[1]] | kPlaced<6>[p[2]] | kPlaced<0>[p[3]];
        if (g & kNotSymbol) break;
        acc = (acc << 24) | g;
        o[0] = static_cast<unsigned char>(acc >> (bits + 16));
        o[1] = static_cast<unsigned char>(acc >> (bits + 8));
        o[2] = static_cast<unsigned char>(acc >> bits);
        o += 3;
        acc &= (1u << bits) - 1;
        p += 4;
      }
      if (p == end) break;
      std::uint8_t v = kDecode[*p++];
      if (v < 64) {
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          *o++ = static_cast<unsigned char>(acc >> bits);
          acc &= (1u << bits) - 1;
        }
      } else if (v == kSkip) {
        continue;
      } else if (v == kEnd) {
        break;
      } else {
        bad = true;
        return std::size_t{0};
      }
    }
    return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(buf));
  });
  if (bad) return fail("bad base64");
  return out;
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  double pct = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return pct >= 100.0 ? 100 : static_cast<std::int32_t>(pct);
}

std::string progress_payload(const UpdateProgress& p) {
  std::string s = "{\"received\":";
  s += std::to_string(p.received);
  s += ",\"total\":";
  s += std::to_string(p.total);
  s += ",\"percent\":";
  s += std::to_string(p.percent);
  s += '}';
  return s;
}

Launch launch_for(const fs::path& path) {
  const std::string& text = path.native();
  if (!valid_utf8(text)) return {"xdg-open", {text}, 0};
  const std::string lower = ascii_lower(text);
  if (lower.ends_with(".exe") || lower.ends_with(".msi"))
    return {"cmd", {"/C", "start", "", text, "/S", "/UPDATE", "/R"}, process::kCreateNoWindow};
  if (lower.ends_with(".appimage")) return {text, {}, 0};
  return {"xdg-open", {text}, 0};
}

Result<void> emit_update_progress(const UpdateHost& host, const UpdateProgress& p) {
  if (!host.emit) return std::unexpected(std::string("no event emitter"));
  return host.emit(kProgressEvent, progress_payload(p));
}

Result<Json> talvo_update_begin(UpdateSlot& slot, std::string filename,
                                std::optional<std::uint64_t> total) {
  return guarded([&]() -> Result<Json> {
    auto name = installer_name(filename);
    if (!name) return std::unexpected(name.error());
    if (!startable_here(*name)) return fail(kNotStartable);
    auto folder = update_folder();
    if (!folder) return std::unexpected(folder.error());
    fs::path path = *folder / *name;

    // Under the slot's lock, so that an install setting the previous download aside never
    // sees it emptied half-way. Emptied only once it is known to be our own regular file:
    // whatever else may stand at that name is left as it is.
    auto guard = slot.download.lock();
    if (!guard) return std::unexpected(guard.error());
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (fd.fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(kNotPrivate);
    if (::ftruncate(fd.fd, 0) != 0) return std::unexpected(os_error(errno));
    if (int err = fd.close_checked()) return std::unexpected(os_error(err));

    **guard = Download{path, total.value_or(0), 0, {}};
    return Json(path_text(path));
  });
}

Result<Json> update_chunk(const UpdateHost& host, UpdateSlot& slot, const std::string& data) {
  return guarded([&]() -> Result<Json> {
    auto bytes = decode_base64(data);
    if (!bytes) return std::unexpected(bytes.error());

    UpdateProgress progress;
    {
      auto guard = slot.download.lock();
      if (!guard) return std::unexpected(guard.error());
      std::optional<Download>& d = **guard;
      if (!d) return fail("no download in progress");
      Fd fd(::open(d->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (fd.fd < 0) return std::unexpected(os_error(errno));
      if (auto w = write_all(fd.fd, bytes->data(), bytes->size()); !w)
        return std::unexpected(w.error());
      if (int err = fd.close_checked()) return std::unexpected(os_error(err));
      d->received += bytes->size();
      progress = {d->received, d->total, progress_percent(d->received, d->total)};
    }
    (void)emit_update_progress(host, progress);
    return Json(nullptr);
  });
}

Result<Json> update_install(const UpdateHost& host, UpdateSlot& slot,
                            std::string_view publisher_key) {
  return guarded([&]() -> Result<Json> {
    // Begin and chunk write only under the slot's lock, and the download is checked and set
    // aside where neither can reach it without letting go of the lock: what the check reads
    // is what is started. A second install checks that file again.
    fs::path answer, launched;
    Fd fd(-1);
    {
      auto guard = slot.download.lock();
      if (!guard) return std::unexpected(guard.error());
      std::optional<Download>& d = **guard;
      if (!d) return fail("no download in progress");
      const bool first = d->checked.empty();
      fd.fd = ::open((first ? d->path : d->checked).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd.fd < 0) return fail("incomplete download");
      struct stat st {};
      if (::fstat(fd.fd, &st) != 0) return fail("incomplete download");
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(kNotPrivate);
      const auto length = static_cast<std::uint64_t>(st.st_size);
      if (length == 0 || length != d->received) return fail("incomplete download");
      if (d->total != 0 && d->total != d->received) return fail("size mismatch");
      // Nothing starts before the publisher's signature is proven, on the bytes this
      // descriptor holds.
      if (auto v = installer_signature::verify(fd.fd, installer_signature::layout_for(d->path),
                                               publisher_key);
          !v)
        return fail(installer_signature::message(v.error()));
      if (first) {
        auto moved = set_aside(fd.fd, st, d->path);
        if (!moved) return std::unexpected("Failed to start installer: " + moved.error());
        d->checked = *moved;
      }
      answer = d->path;
      launched = d->checked;
    }

    Launch launch = launch_for(launched);
    // A downloaded program has no execute bit; it gets one only once its check has passed.
    if (launch.program == launched.native() && ::fchmod(fd.fd, 0500) != 0)
      return std::unexpected("Failed to start installer: " + os_error(errno));
    process::Command cmd{launch.program,       launch.args,          process::Stdio::Inherit,
                         process::Stdio::Null, process::Stdio::Null, launch.creation_flags};
    auto pid = process::spawn_detached(cmd);
    if (!pid) return std::unexpected("Failed to start installer: " + pid.error());

    std::thread([host] { exit_after_install(host); }).detach();
    return Json(path_text(answer));
  });
}

void exit_after_install(const UpdateHost& host) {
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  if (host.request_exit && host.request_exit(0)) return;
  if (host.run_exit_cleanup) host.run_exit_cleanup();
  std::_Exit(0);
}

} // namespace talvo::update
