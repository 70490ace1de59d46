#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_compat.h"

namespace corvanta::platform::gtk {

// What makes a window with a web view behave as an application window rather than a browser:
// where the page may navigate, which context-menu entries it gets and the window's own keys.
// Lives as long as the window and its view.
class PagePolicy {
 public:
  struct Hooks {
    // See WindowOptions::allow_navigation and open_elsewhere.
    std::function<bool(std::string_view url)> allow_navigation;
    std::function<void(const std::string& url)> open_elsewhere;
    // Ctrl+Q: the application's quit.
    std::function<void()> quit;
  };

  PagePolicy(GtkWidget* window, WebKitWebView* view, Hooks hooks);
  PagePolicy(const PagePolicy&) = delete;
  PagePolicy& operator=(const PagePolicy&) = delete;
  ~PagePolicy();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self);
  static gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer self);
  void open_elsewhere(const char* url) const;

  GtkWidget* m_window;
  WebKitWebView* m_view;
  // Shared with the actions of context menus, which may outlive a dispatch.
  std::shared_ptr<Hooks> m_hooks;
};

// Whether the page's context menu keeps an entry with this stock action: editing and selection
// (cut, copy, paste, select all, spelling, input methods), copying addresses and media controls.
// Browser navigation (back, forward, stop, reload), opening in or downloading to somewhere else
// and the inspector go.
bool keeps_context_menu_action(WebKitContextMenuAction action);

}  // namespace corvanta::platform::gtk
