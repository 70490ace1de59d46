#pragma once

#include <string>
#include <vector>

namespace corvanta::platform {

enum class DialogLevel { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogLevel level = DialogLevel::Error;
  std::vector<std::string> buttons = {"OK"};
  // The label of the window the dialog belongs to: while that window is on screen the dialog
  // stays above it. Empty, or a window that is hidden or gone: the dialog stands alone.
  std::string parent;
};

}  // namespace corvanta::platform
