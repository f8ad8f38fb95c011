// Owners for GLib references, so that no reference is ever released by hand.
// - GRef<T>: a GObject. adopt() takes a reference the caller was given (transfer full), ref()
//   adds one of its own (transfer none); a floating reference is sunk on the way in either way.
// - GOwned<T, release>: a boxed or reference-counted type that is no GObject (GError, GBytes,
//   a GLib string, WebKit's boxed types), released by its own function.
#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace talvo::shell {

template <class T> class GRef {
public:
  GRef() = default;
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    return r;
  }
  static GRef ref(T* p) {
    GRef r;
    r.p_ = p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr;
    return r;
  }
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference on: the caller adopts it again where it is to be dropped.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

private:
  T* p_ = nullptr;
};

template <auto Release> struct GRelease {
  template <class T> void operator()(T* p) const noexcept { Release(p); }
};

template <class T, auto Release> using GOwned = std::unique_ptr<T, GRelease<Release>>;

using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GCharPtr = GOwned<char, g_free>;

} // namespace talvo::shell
