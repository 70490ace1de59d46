#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/bridge_transport.h"
#include "platform/gtk/drop_and_download.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/page_policy.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

class GtkPlatform;

// A top-level GtkWindow holding one WebKitWebView. UI thread only. The native window may be
// destroyed by the user (close button); the platform then deletes this object from inside the
// "destroy" signal, after which nothing here is touched.
class WebWindow final : public Window {
 public:
  static Result<std::unique_ptr<WebWindow>> create(GtkPlatform& platform, WebKitWebContext* context,
                                                   WindowOptions options);
  ~WebWindow() override;

  const std::string& label() const override { return m_options.label; }
  std::string url() const override;
  WindowState state() const override;
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> focus() override;
  void set_activation(Activation activation) override;
  Result<void> navigate(const std::string& url) override;
  void hold_initial_load() override;
  void release_initial_load() override;
  Result<void> toggle_maximize() override;
  void evaluate_script(const std::string& script,
                       std::function<void(Result<std::string>)> done) override;
  // Menus and the standard commands (web_window_menus.cpp).
  Result<void> set_menu_bar(std::optional<MenuEntry> menu, MenuHandler on_choose) override;
  Result<void> popup_menu(const MenuEntry& menu, std::optional<Point> at,
                          MenuHandler on_choose) override;
  Result<void> run_edit_command(EditCommand command) override;
  Result<void> run_window_command(WindowCommand command) override;

  // The native top-level window.
  GtkWidget* widget() const { return m_window.get(); }

  // The window that owns `view`, or null once that window is gone.
  static WebWindow* from_view(WebKitWebView* view);
  // Answers one request for the private scheme through the window's scheme handler.
  void answer_scheme_request(WebKitURISchemeRequest* request);

 private:
  WebWindow(GtkPlatform& platform, WindowOptions options);

  Result<void> build(WebKitWebContext* context);
  void start_initial_load();
  // Puts the window on screen now (see show()).
  void map_now();
  void cancel_pending_show();
  // Reads the colour of the page the view holds (then maps the window, if a show waits for it).
  void read_page_colour();
  // Gives the window and the view the page's colour, when it is known, and maps the window.
  void map_in_page_colour();
  static gboolean on_show_limit(gpointer self);
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(m_view.get()); }

  // Tells the shell about the document shown now.
  void tell_page(PageEvent event);

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_active_changed(GObject* window, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_state_changed(bool iconified, bool fullscreen, gpointer self);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  // The page bridge's two messages (bridge_protocol.h): a new document's token, a request.
  void answer_document(WebKitUserMessage* message, GVariant* parameters);
  void answer_request(WebKitUserMessage* message, GVariant* parameters);
  static void on_script_evaluated(GObject* view, GAsyncResult* result, gpointer call);

  GtkPlatform& m_platform;
  WindowOptions m_options;
  GObjectPtr<GtkWidget> m_window;
  Activation m_activation;  // for the next focus()
  // The window's child: a page's menu bar, if it set one, above the web view.
  GObjectPtr<GtkWidget> m_box;
  GObjectPtr<GtkWidget> m_menu_bar;
  GObjectPtr<GtkWidget> m_popup;
  GObjectPtr<GtkAccelGroup> m_accelerators;
  GObjectPtr<GtkWidget> m_view;
  GObjectPtr<WebKitUserContentManager> m_content;
  GObjectPtr<GCancellable> m_cancellable;
  std::shared_ptr<PendingReplies> m_replies = std::make_shared<PendingReplies>();
  // The address of the committed document. The view's own address already names the next page
  // while a load is only provisional, and messages then still come from the old document.
  // Same-document changes (history API, fragment) keep the origin and are not followed.
  std::string m_document_url;
  // The number of the committed document, and the token its top frame received.
  std::uint64_t m_page = 0;
  PageToken m_token;
  std::unique_ptr<FileDrop> m_drop;
  gulong m_state_handler = 0;
  bool m_destroyed = false;
  // Whether the page of the options has yet to be loaded (see build()).
  bool m_initial_load_pending = false;
  bool m_initial_load_held = false;
  // A first show waits for the page to finish loading (see show()).
  bool m_ever_mapped = false;
  bool m_show_pending = false;
  // The background colour of the page loaded last, once read; none for a transparent one.
  std::optional<GdkRGBA> m_page_colour;
  guint m_show_limit = 0;
  // Expires with the window; deferred work checks it before touching the window.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  bool m_minimized = false;
  bool m_fullscreen = false;
  // Last: it lets go of the view's and the window's signals before they go.
  std::unique_ptr<PagePolicy> m_policy;
};

// Checks an address before it is handed to the web view.
Result<void> check_url(const std::string& url);

}  // namespace corvanta::platform::gtk
