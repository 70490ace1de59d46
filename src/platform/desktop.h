#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the platform tells the shell about pages, monitors and the desktop, beside the window
// calls of platform.h.
namespace corvanta::platform {

// Something that happened to the page shown in one web view. Told on the UI thread.
struct PageEvent {
  enum class Kind {
    // A new document replaced the previous one (a navigation or a reload); `page` and `url`
    // name it. Everything that belonged to an earlier page of this web view is over.
    Committed,
    // The web view is gone with its window.
    Closed,
    // Files dragged from outside over the view; the view itself never loads them.
    DragEnter,
    DragOver,
    Drop,
    DragLeave,
  };
  Kind kind = Kind::Committed;
  std::string window_label;
  std::string webview_label;
  // Counts the documents of one web view, starting at 1; a request carries the number of the
  // document that sent it.
  std::uint64_t page = 0;
  std::string url;
  std::vector<std::string> paths;  // DragEnter and Drop
  double x = 0, y = 0;             // drag position in the view, logical pixels
};
using PageEventHandler = std::function<void(const PageEvent&)>;

// A display, in logical pixels of the desktop; `scale_factor` turns them into device pixels.
struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;
};

struct AppEvent {
  enum class Kind { ThemeChanged, WindowFocused, WindowBlurred, Resumed };
  Kind kind = Kind::ThemeChanged;
  std::string theme;         // ThemeChanged: "light" or "dark"
  std::string window_label;  // WindowFocused, WindowBlurred
};
using AppEventHandler = std::function<void(const AppEvent&)>;

}  // namespace corvanta::platform
