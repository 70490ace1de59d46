#include "platform/gtk/page_policy.h"

#include <vector>

#include "platform/gtk/gobject_ptr.h"

namespace corvanta::platform::gtk {

namespace {

constexpr const char* kOpenLinkLabel = "Open Link in Browser";

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

bool is_separator(WebKitContextMenuItem* item) {
  return webkit_context_menu_item_is_separator(item);
}

// Separators at either end, or two in a row, are what removing entries leaves behind.
void tidy_separators(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> doomed;
  WebKitContextMenuItem* previous = nullptr;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (is_separator(item) && (!previous || is_separator(previous))) {
      doomed.push_back(item);
      continue;
    }
    previous = item;
  }
  if (previous && is_separator(previous)) doomed.push_back(previous);
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);
}

}  // namespace

bool keeps_context_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators and submenu holders
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: return true;
    default: return false;
  }
}

PagePolicy::PagePolicy(GtkWidget* window, WebKitWebView* view, Hooks hooks)
    : m_window(window), m_view(view), m_hooks(std::make_shared<Hooks>(std::move(hooks))) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  // Ahead of the focused web view: the window's own keys are not the page's to take.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
}

PagePolicy::~PagePolicy() {
  g_signal_handlers_disconnect_by_data(m_view, this);
  g_signal_handlers_disconnect_by_data(m_window, this);
}

void PagePolicy::open_elsewhere(const char* url) const {
  if (url && *url && m_hooks->open_elsewhere) m_hooks->open_elsewhere(url);
}

gboolean PagePolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<PagePolicy*>(data);
  // Responses (downloads among them) keep the engine's own handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = request_uri(action);
  // A link with a target and window.open() never make a second app window.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // The engine does not say whether a navigation is the page's own or one of a frame inside it,
  // so a frame may show only what the page itself may: what it may not is refused before any
  // request goes out, and handed to the browser like the page's own.
  if (!new_window && (!self->m_hooks->allow_navigation || self->m_hooks->allow_navigation(uri)))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  self->open_elsewhere(uri.c_str());
  return TRUE;
}

GtkWidget* PagePolicy::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // Reached only by a new window the policy above did not see.
  static_cast<PagePolicy*>(data)->open_elsewhere(request_uri(action).c_str());
  return nullptr;
}

gboolean PagePolicy::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer data) {
  auto* self = static_cast<PagePolicy*>(data);
  std::vector<WebKitContextMenuItem*> doomed;
  int link_position = -1;
  int position = 0;
  for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next, ++position) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK && link_position < 0)
      link_position = position - static_cast<int>(doomed.size());
    if (!keeps_context_menu_action(action)) doomed.push_back(item);
  }
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);

  const char* link = webkit_hit_test_result_context_is_link(hit)
                         ? webkit_hit_test_result_get_link_uri(hit)
                         : nullptr;
  if (link && *link && self->m_hooks->open_elsewhere) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("open-in-browser", nullptr));
    // The menu may outlive the window; the action then does nothing.
    struct Target {
      std::weak_ptr<Hooks> hooks;
      std::string url;
    };
    g_signal_connect_data(
        action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer target_data) {
          auto* target = static_cast<Target*>(target_data);
          if (auto hooks = target->hooks.lock(); hooks && hooks->open_elsewhere)
            hooks->open_elsewhere(target->url);
        }),
        new Target{self->m_hooks, link},
        +[](gpointer target_data, GClosure*) { delete static_cast<Target*>(target_data); },
        GConnectFlags{});
    WebKitContextMenuItem* item =
        webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), kOpenLinkLabel, nullptr);
    webkit_context_menu_insert(menu, item, link_position >= 0 ? link_position : 0);
  }
  tidy_separators(menu);
  // Nothing left to offer: no menu at all rather than an empty one.
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean PagePolicy::on_key_press(GtkWidget* window, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<PagePolicy*>(data);
  const GdkModifierType modifiers =
      static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (modifiers != GDK_CONTROL_MASK) return FALSE;
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q:
      if (self->m_hooks->quit) self->m_hooks->quit();
      return TRUE;
    case GDK_KEY_w:
      // As the close button: the window goes, and with the last one the app.
      gtk_window_close(GTK_WINDOW(window));
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace corvanta::platform::gtk
