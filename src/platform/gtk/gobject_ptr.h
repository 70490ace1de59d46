#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace corvanta::platform::gtk {

// Owns one reference to a GObject. Adopting a floating reference sinks it, so a widget held
// here stays alive until the pointer lets go, whoever else drops theirs.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller already owns (a *_new() result, a transfer-full return).
  static GObjectPtr adopt(T* object) {
    GObjectPtr ptr;
    if (object && g_object_is_floating(object)) g_object_ref_sink(object);
    ptr.m_object = object;
    return ptr;
  }
  // Adds a reference of its own (a transfer-none return).
  static GObjectPtr retain(T* object) {
    GObjectPtr ptr;
    if (object) ptr.m_object = static_cast<T*>(g_object_ref_sink(object));
    return ptr;
  }

  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (T* object = std::exchange(m_object, nullptr)) g_object_unref(object);
  }
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
// Memory that GLib hands over with "free with g_free()".
template <typename T>
using GFreePtr = std::unique_ptr<T, GFreeDeleter>;

inline std::string take_string(char* text) {
  GFreePtr<char> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// A GError out-parameter that frees what it caught:
//   GErrorPtr error;
//   if (!some_call(..., error.out())) return fail(error.message());
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() { reset(); }

  GError** out() {
    reset();
    return &m_error;
  }
  void reset() {
    if (GError* error = std::exchange(m_error, nullptr)) g_error_free(error);
  }
  GError* get() const { return m_error; }
  explicit operator bool() const { return m_error != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(m_error, domain, code); }
  std::string message() const { return m_error && m_error->message ? m_error->message : ""; }

 private:
  GError* m_error = nullptr;
};

}  // namespace corvanta::platform::gtk
