#pragma once

#include <cstdint>
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "base/thread_safety.h"

namespace corvanta {

// Native objects a page holds by numeric handle. The page bridge keeps one per page; operations
// store what outlives a call here and find it again by handle. Safe from any thread.
class ResourceTable {
 public:
  template <typename T>
  std::uint32_t add(std::shared_ptr<T> resource) {
    MutexLock lock(m_mutex);
    // Handles are never 0 and never reused while the table is young; after a wrap-around the
    // next free one is taken.
    do {
      ++m_last;
    } while (m_last == 0 || m_entries.contains(m_last));
    if (!m_closed)
      m_entries.emplace(m_last, Entry{std::type_index(typeid(T)), std::move(resource)});
    return m_last;
  }

  // The resource under `rid` if it exists and has type T.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    MutexLock lock(m_mutex);
    auto it = m_entries.find(rid);
    if (it == m_entries.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Removes and returns the resource under `rid` if it has type T.
  template <typename T>
  std::shared_ptr<T> take(std::uint32_t rid) {
    MutexLock lock(m_mutex);
    auto it = m_entries.find(rid);
    if (it == m_entries.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    auto value = std::static_pointer_cast<T>(std::move(it->second.value));
    m_entries.erase(it);
    return value;
  }

  // Releases the handle; false when there was none.
  bool close(std::uint32_t rid) {
    MutexLock lock(m_mutex);
    return m_entries.erase(rid) > 0;
  }

  // Releases every resource, and any added later at once: the page that held them is gone,
  // though work it started may still finish.
  void close_all() {
    std::unordered_map<std::uint32_t, Entry> entries;
    {
      MutexLock lock(m_mutex);
      m_closed = true;
      entries.swap(m_entries);
    }
  }

  std::size_t size() const {
    MutexLock lock(m_mutex);
    return m_entries.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  mutable Mutex m_mutex;
  std::uint32_t m_last GUARDED_BY(m_mutex) = 0;
  bool m_closed GUARDED_BY(m_mutex) = false;
  std::unordered_map<std::uint32_t, Entry> m_entries GUARDED_BY(m_mutex);
};

}  // namespace corvanta
