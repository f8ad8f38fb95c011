// One owning pointer for reference-counted GLib objects: adopt() takes a transferred reference,
// ref() adds one; floating references are sunk on the way in.
#pragma once

#include <glib-object.h>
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

private:
  T* p_ = nullptr;
};

} // namespace talvo::shell
