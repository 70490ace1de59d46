#include "platform/gtk/web_window.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <strings.h>

#include "base/startup_trace.h"
#include "base/ui_thread.h"
#include "platform/gtk/activation.h"
#include "platform/gtk/bridge_protocol.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/gtk_platform.h"

namespace corvanta::platform::gtk {

namespace {

constexpr const char* kWindowKey = "corvanta-window";

// How long a first show waits for its page. A page that has not finished loading by then is
// shown all the same, blank or not.
constexpr guint kFirstShowLimitMs = 4000;

// The colour the page paints behind its content: the first opaque background of body and root,
// else the canvas colour of the page's colour scheme (dark for a dark page).
constexpr const char* kPageColourScript = R"js((() => {
  const opaque = c => c && c !== 'transparent' && !/^rgba\(.*,\s*0\)$/.test(c);
  for (const element of [document.body, document.documentElement]) {
    const colour = element && getComputedStyle(element).backgroundColor;
    if (opaque(colour)) return colour;
  }
  const probe = document.createElement('div');
  probe.style.backgroundColor = 'Canvas';
  document.documentElement.appendChild(probe);
  const canvas = getComputedStyle(probe).backgroundColor;
  probe.remove();
  return canvas;
})())js";

struct ScriptCall {
  std::function<void(Result<std::string>)> done;
  // Once the loop has ended, `done` is dropped unrun like any other task.
  std::shared_ptr<TaskQueue> tasks;
};

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GErrorPtr error;
  *error.out() = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

Result<void> check_url(const std::string& url) {
  if (url.empty()) return fail(Error::Kind::InvalidInput, "the address is empty");
  GErrorPtr error;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, error.out()))
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid address \"{}\": {}", url, error.message()));
  return {};
}

WebWindow::WebWindow(GtkPlatform& platform, WindowOptions options)
    : m_platform(platform), m_options(std::move(options)) {}

Result<std::unique_ptr<WebWindow>> WebWindow::create(GtkPlatform& platform,
                                                     WebKitWebContext* context,
                                                     WindowOptions options) {
  if (!options.url.empty()) {
    if (auto valid = check_url(options.url); !valid) return std::unexpected(valid.error());
  }
  std::unique_ptr<WebWindow> window(new WebWindow(platform, std::move(options)));
  if (auto built = window->build(context); !built) return std::unexpected(built.error());
  return window;
}

Result<void> WebWindow::build(WebKitWebContext* context) {
  const WindowOptions& o = m_options;

  m_content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!o.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
  }
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), o.devtools);
  // No back-forward cache: a page kept there would come back by Back with its old document,
  // whose token, resources, listeners and channels the next page's commit has ended, and the
  // web process has no word for such a return to ask a token again. Without the cache, Back
  // loads a new document, which is committed and handed its token like any other.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);

  m_view = GObjectPtr<GtkWidget>::retain(
      GTK_WIDGET(compat::new_web_view(context, m_content.get(), settings.get())));
  g_object_set_data(G_OBJECT(m_view.get()), kWindowKey, this);
  g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  // The page bridge's messages, from the web-process extension (bridge_protocol.h).
  g_signal_connect(m_view.get(), "user-message-received", G_CALLBACK(on_user_message), this);
  m_drop = std::make_unique<FileDrop>(m_view.get(),
                                      [this](PageEvent event) { tell_page(std::move(event)); });

  m_window = GObjectPtr<GtkWidget>::retain(compat::new_toplevel_window());
  GtkWindow* window = GTK_WINDOW(m_window.get());
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  compat::set_size_limits(m_window.get(), o.min_size, o.max_size);
  if (o.position) compat::move_window(m_window.get(), o.position->first, o.position->second);
  if (o.maximized) compat::maximize_window(m_window.get());
  gtk_window_set_resizable(window, o.resizable);
  gtk_window_set_decorated(window, o.decorations);
  compat::set_closable(m_window.get(), o.closable);
  compat::restrict_window_functions(m_window.get(), o.maximizable, o.minimizable);
  m_box = GObjectPtr<GtkWidget>::retain(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(GTK_BOX(m_box.get()), m_view.get(), TRUE, TRUE, 0);
  compat::set_window_child(m_window.get(), m_box.get());
  m_accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window, m_accelerators.get());
  m_state_handler = compat::connect_window_state(m_window.get(), on_state_changed, this);
  g_signal_connect(m_window.get(), "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(m_window.get(), "notify::is-active", G_CALLBACK(on_active_changed), this);

  m_cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  m_policy = std::make_unique<PagePolicy>(
      m_window.get(), view(),
      PagePolicy::Hooks{.allow_navigation = o.allow_navigation,
                        .open_elsewhere = o.open_elsewhere,
                        .quit = [platform = &m_platform] { platform->request_quit(); }});

  if (!o.url.empty()) {
    // A view's first load starts its web process and the GPU/display setup synchronously,
    // which takes the UI thread for hundreds of milliseconds. It is started by the loop right
    // after the current dispatch, so that whatever the caller does next (the ready handler
    // goes on to the tray and the server launch) is not held up behind it. A navigation
    // requested before then replaces it.
    m_initial_load_pending = true;
    m_platform.tasks()->post(
        [alive = std::weak_ptr<bool>(m_alive), this] {
          if (alive.expired() || m_initial_load_held) return;
          start_initial_load();
        },
        G_PRIORITY_HIGH);
  }
  if (o.visible) map_now();
  return {};
}

WebWindow::~WebWindow() {
  cancel_pending_show();
  if (m_cancellable) g_cancellable_cancel(m_cancellable.get());
  if (m_content) g_signal_handlers_disconnect_by_data(m_content.get(), this);
  if (m_view) {
    g_signal_handlers_disconnect_by_data(m_view.get(), this);
    g_object_set_data(G_OBJECT(m_view.get()), kWindowKey, nullptr);
  }
  if (m_window) {
    g_signal_handlers_disconnect_by_data(m_window.get(), this);
    if (m_state_handler != 0) g_signal_handler_disconnect(m_window.get(), m_state_handler);
    if (!m_destroyed) compat::destroy_window(m_window.get());
  }
}

WebWindow* WebWindow::from_view(WebKitWebView* view) {
  return static_cast<WebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

std::string WebWindow::url() const {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  const char* uri = webkit_web_view_get_uri(view());
  return uri ? uri : m_options.url;
}

WindowState WebWindow::state() const {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  WindowState state;
  GtkWidget* window = m_window.get();
  state.visible = gtk_widget_get_visible(window);
  state.minimized = m_minimized;
  state.maximized = gtk_window_is_maximized(GTK_WINDOW(window));
  state.focused = compat::is_window_active(window);
  state.fullscreen = m_fullscreen;
  const char* title = gtk_window_get_title(GTK_WINDOW(window));
  state.title = title ? title : "";
  compat::window_position(window, state.x, state.y);
  compat::window_size(window, state.width, state.height);
  state.scale_factor = gtk_widget_get_scale_factor(window);
  state.outer_x = state.x;
  state.outer_y = state.y;
  state.outer_width = state.width;
  state.outer_height = state.height;
  // Once mapped, the content's own origin and the frame the window manager drew around it.
  if (GdkWindow* native = gtk_widget_get_window(window)) {
    gdk_window_get_origin(native, &state.x, &state.y);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    state.outer_x = frame.x;
    state.outer_y = frame.y;
    state.outer_width = frame.width;
    state.outer_height = frame.height;
  }
  state.monitor = monitor_of(window);
  state.position_known = compat::window_positions_known();
  return state;
}

void WebWindow::start_initial_load() {
  if (!m_initial_load_pending) return;
  m_initial_load_pending = false;
  m_initial_load_held = false;
  trace_startup("initial load", m_options.url);
  webkit_web_view_load_uri(view(), m_options.url.c_str());
}

void WebWindow::hold_initial_load() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (m_initial_load_pending) m_initial_load_held = true;
}

void WebWindow::release_initial_load() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (!m_initial_load_held) return;
  m_initial_load_held = false;
  start_initial_load();
}

Result<void> WebWindow::show() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  // A window is never on screen without a page.
  release_initial_load();
  if (m_ever_mapped) {
    map_now();
    return {};
  }
  if (!m_initial_load_pending && !webkit_web_view_is_loading(view())) {
    // Loaded already (a splash page shown while the server starts): in its colour once that has
    // been read, which happens as the load finishes.
    map_in_page_colour();
    return {};
  }
  // A hidden view does not paint, so a window mapped while its page still loads shows an empty
  // frame until the page has arrived and painted. The first show waits for the load to finish
  // and then maps the window in the page's colour; kFirstShowLimitMs bounds the wait.
  if (!m_show_pending) {
    m_show_pending = true;
    m_show_limit = g_timeout_add(kFirstShowLimitMs, on_show_limit, this);
  }
  return {};
}

gboolean WebWindow::on_show_limit(gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->m_show_limit = 0;
  window->map_now();
  return G_SOURCE_REMOVE;
}

void WebWindow::cancel_pending_show() {
  m_show_pending = false;
  if (m_show_limit != 0) g_source_remove(m_show_limit);
  m_show_limit = 0;
}

void WebWindow::map_now() {
  cancel_pending_show();
  m_ever_mapped = true;
  trace_startup("window shown");
  compat::show_window(m_window.get());
}

void WebWindow::read_page_colour() {
  m_page_colour.reset();
  evaluate_script(kPageColourScript,
                  [alive = std::weak_ptr<bool>(m_alive), this](Result<std::string> colour) {
                    if (alive.expired()) return;
                    GdkRGBA rgba{};
                    std::string text = colour ? *colour : std::string();
                    if (text.size() >= 2 && text.front() == '"')
                      text = text.substr(1, text.size() - 2);
                    if (!text.empty() && gdk_rgba_parse(&rgba, text.c_str()) && rgba.alpha == 1.0)
                      m_page_colour = rgba;
                    if (m_show_pending) map_in_page_colour();
                  });
}

void WebWindow::map_in_page_colour() {
  // Until the view's first frame has arrived, the window's own background is what shows: in the
  // page's colour, never the theme's. A colour not read yet is not waited for.
  if (m_page_colour) {
    webkit_web_view_set_background_color(view(), &*m_page_colour);
    compat::set_window_background(m_window.get(), m_view.get(), *m_page_colour);
  }
  map_now();
}

Result<void> WebWindow::unminimize() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  compat::deiconify_window(m_window.get());
  return {};
}

Result<void> WebWindow::focus() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  // Presenting would also map a hidden window; focusing must not show it.
  if (gtk_widget_get_visible(m_window.get())) {
    if (m_activation.empty()) {
      compat::present_window(m_window.get());
    } else {
      present_with_activation(m_window.get(), m_activation);
    }
  }
  m_activation = {};
  gtk_widget_grab_focus(m_view.get());
  return {};
}

void WebWindow::set_activation(Activation activation) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  m_activation = std::move(activation);
}

Result<void> WebWindow::navigate(const std::string& url) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (auto valid = check_url(url); !valid) return valid;
  trace_startup("navigate", url);
  m_initial_load_pending = false;
  webkit_web_view_load_uri(view(), url.c_str());
  return {};
}

Result<void> WebWindow::toggle_maximize() {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  GtkWindow* window = GTK_WINDOW(m_window.get());
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

void WebWindow::evaluate_script(const std::string& script,
                                std::function<void(Result<std::string>)> done) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  // Run by the web-process extension, which answers with JSON text: no script value is made in
  // this process.
  auto* call = new ScriptCall{std::move(done), m_platform.tasks()};
  webkit_web_view_send_message_to_page(
      view(),
      webkit_user_message_new(protocol::kEvaluateMessage,
                              g_variant_new(protocol::kEvaluateType, script.c_str())),
      m_cancellable.get(), on_script_evaluated, call);
}

void WebWindow::on_script_evaluated(GObject* view, GAsyncResult* result, gpointer call_data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(call_data));
  if (call->tasks->ended()) return;
  GErrorPtr error;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  if (!reply) {
    if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return call->done(fail(Error::Kind::NotFound, "the window was closed"));
    return call->done(fail(error ? error.message() : "the script failed"));
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplyType)))
    return call->done(fail("the script failed"));
  gboolean ok = FALSE;
  const char* text = nullptr;
  g_variant_get(parameters, "(b&s)", &ok, &text);
  if (!ok) return call->done(fail(text));
  call->done(std::string(text));
}

void WebWindow::answer_scheme_request(WebKitURISchemeRequest* request) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (!m_options.scheme_handler) return finish_with_error(request, "no handler for this scheme");
  SchemeResponse answer = m_options.scheme_handler(webkit_uri_scheme_request_get_uri(request));

  auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
      g_bytes_new(answer.body.data(), answer.body.size()), g_bytes_unref);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                        soup_status_get_phrase(static_cast<guint>(answer.status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (window->m_options.on_closing) window->m_options.on_closing(window->state());
  return FALSE;  // never kept open
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->m_destroyed = true;
  window->tell_page({.kind = PageEvent::Kind::Closed});
  window->m_platform.window_destroyed(window);
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED && startup_trace_enabled()) {
    const char* uri = webkit_web_view_get_uri(view);
    trace_startup("load finished", uri ? uri : "");
  }
  // A failed load finishes too: its error page is what there is to show.
  // A load replaced by another one finishes as well; the window waits for the last.
  // The window waits for its colour only while it has never been on screen.
  if (event == WEBKIT_LOAD_FINISHED && !static_cast<WebWindow*>(self)->m_ever_mapped &&
      !webkit_web_view_is_loading(view))
    static_cast<WebWindow*>(self)->read_page_colour();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  trace_startup("load committed", uri ? uri : "");
  window->m_document_url = uri ? uri : "";
  // A reload commits a new document too: the old page is over either way.
  ++window->m_page;
  window->m_token.reset();
  window->tell_page({.kind = PageEvent::Kind::Committed, .url = window->m_document_url});
}

void WebWindow::tell_page(PageEvent event) {
  if (!m_options.page_handler) return;
  event.window_label = label();
  event.webview_label = label();
  event.page = m_page;
  m_options.page_handler(event);
}

void WebWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const bool active = gtk_window_is_active(GTK_WINDOW(window->m_window.get()));
  window->m_platform.app_event(
      {.kind = active ? AppEvent::Kind::WindowFocused : AppEvent::Kind::WindowBlurred,
       .window_label = window->label()});
}

void WebWindow::on_state_changed(bool iconified, bool fullscreen, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->m_minimized = iconified;
  window->m_fullscreen = fullscreen;
}

gboolean WebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, protocol::kDocumentMessage) == 0) {
    window->answer_document(message, parameters);
    return TRUE;
  }
  if (g_strcmp0(name, protocol::kRequestMessage) == 0) {
    window->answer_request(message, parameters);
    return TRUE;
  }
  return FALSE;
}

void WebWindow::answer_document(WebKitUserMessage* message, GVariant* parameters) {
  if (!m_options.bridge_handler)
    return send_reply(message, false, "the bridge is not available in this page");
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kDocumentType)))
    return send_reply(message, false, kInvalidBridgeMessage);
  // The token goes only to the document this window committed last: a late question from a
  // document that is gone (another web process, after a process swap) gets nothing.
  if (m_document_url != g_variant_get_string(parameters, nullptr))
    return send_reply(message, false, "the page has changed");
  auto token = m_token.issue();
  if (!token) return send_reply(message, false, "the page has its token");
  send_reply(message, true, *token);
}

void WebWindow::answer_request(WebKitUserMessage* message, GVariant* parameters) {
  if (!m_options.bridge_handler)
    return send_reply(message, false, "the bridge is not available in this page");
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kRequestType)))
    return send_reply(message, false, kInvalidBridgeMessage);
  const char* key = nullptr;
  const char* args = nullptr;
  const char* token = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &key, &args, &token);
  // The extension refuses larger requests already; one from a web process that did not is
  // refused here too. The arguments stay unread: the bridge parses them only for a request
  // it runs.
  const std::string_view key_text(key);
  const std::string_view args_text(args);
  if (key_text.size() + args_text.size() > kMaxBridgeRequestBytes)
    return send_reply(message, false, std::string(kBridgeRequestTooLarge));
  // The token is the bridge's own; no page script ever holds it.
  if (key_text == kPageTokenKey) return send_reply(message, false, "the page has its token");
  // The address of the page as it is now, not the first one: the bridge decides by it.
  BridgeRequest request{
      .key = std::string(key_text),
      .args_json = std::string(args_text),
      .page_url = m_document_url,
      .window_label = label(),
      .webview_label = label(),
      .page = m_page,
      .top_frame = m_token.matches(token),
  };
  std::uint64_t id = m_replies->add(message);
  m_options.bridge_handler(request, make_bridge_reply(m_platform.tasks(), m_replies, id));
}

}  // namespace corvanta::platform::gtk
