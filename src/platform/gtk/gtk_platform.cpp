#include "platform/gtk/gtk_platform.h"

#include <fmt/format.h>
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/startup_trace.h"
#include "base/termination_signals.h"
#include "base/ui_thread.h"
#include "platform/gtk/app_identity.h"
#include "platform/gtk/bridge_protocol.h"
#include "platform/gtk/drop_and_download.h"
#include "platform/gtk/graphics_driver.h"
#include "platform/gtk/web_window.h"
#include "platform/window_system.h"
#include "system/system.h"

namespace corvanta::platform::gtk {

namespace {

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // Registered once per web context for the whole process, so the request is routed by its
  // web view rather than through state captured at registration.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (WebWindow* window = view ? WebWindow::from_view(view) : nullptr) {
    window->answer_scheme_request(request);
    return;
  }
  GErrorPtr error;
  *error.out() =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for this request");
  webkit_uri_scheme_request_finish_error(request, error.get());
}

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info: return GTK_MESSAGE_INFO;
    case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
    case DialogLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_ERROR;
}

}  // namespace

GtkPlatform::GtkPlatform() : m_tasks(std::make_shared<TaskQueue>()) {}

Result<void> GtkPlatform::open_window_system() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (m_context) return {};
  // The icons are files the toolkit does not need to read: they are decoded, and the tray's
  // pixels made from them, while it connects to the display.
  std::shared_ptr<GVariant> tray_pixmaps;
  std::thread icons([this, &tray_pixmaps] {
    m_app_icons = load_app_icons(m_application_id, m_icon_folder);
    tray_pixmaps = app_icon_pixmaps(m_app_icons);
  });
  const bool started = compat::init_toolkit();
  icons.join();
  m_app_pixmaps = std::move(tray_pixmaps);
  if (!started) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland))
      return fail(Error::Kind::Unsupported,
                  "no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return fail(Error::Kind::Unsupported,
                fmt::format("cannot open the display {}", display && *display ? display : wayland));
  }
  trace_startup("toolkit ready");
  // The class in WM_CLASS: by default the program name with a capital first letter, which no
  // desktop entry is named after.
  if (!m_application_id.empty()) gdk_set_program_class(m_application_id.c_str());
  set_default_window_icons(m_app_icons);
  compat::name_accessible_application();
  m_context = create_web_context();
  // Emitted just before the context starts a web process.
  if (startup_trace_enabled())
    g_signal_connect(
        m_context.get(), "initialize-web-extensions",
        G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace_startup("web process launching"); }),
        nullptr);
  m_download_guard = guard_downloads(m_context.get(), *this);
  use_bridge_extension();
  trace_startup("web context ready");
  if (m_app_events) watch_desktop();
  return {};
}

void GtkPlatform::use_bridge_extension() {
  // Only from the folder of the executable as the kernel resolved it, so nothing in the
  // environment decides what code runs in the web processes. Resolved once, at start: after an
  // update has swapped the bundle, later web processes load the module at the same place.
  auto executable = system::executable_path();
  if (!executable) {
    m_extension_problem = "the shell cannot find its own executable";
    return;
  }
  const std::filesystem::path folder = executable->parent_path() / protocol::kExtensionFolder;
  std::error_code error;
  if (!std::filesystem::is_regular_file(folder / protocol::kExtensionModule, error)) {
    m_extension_problem = fmt::format("the page bridge's web-process part is missing: {}",
                                      (folder / protocol::kExtensionModule).string());
    return;
  }
  webkit_web_context_set_web_extensions_directory(m_context.get(), folder.c_str());
  m_extension_problem.clear();
}

GtkPlatform::~GtkPlatform() {
  // Windows go without reporting their destruction: nobody is listening any more.
  m_windows.clear();
  m_trays.clear();
  m_theme.reset();
  m_resume.reset();
  for (guint id : m_signal_sources) g_source_remove(id);
  if (m_download_guard) g_signal_handler_disconnect(m_context.get(), m_download_guard);
  m_tasks->end();
}

void GtkPlatform::run(LoopHandlers handlers) {
  m_ui_thread.claim();
  m_handlers = std::move(handlers);
  for (int signal_number : kTerminationSignals)
    m_signal_sources.push_back(g_unix_signal_add(signal_number, on_signal, this));

  // The ready handler goes ahead of anything posted before the loop started.
  m_tasks->post(
      [this] {
        if (m_handlers.on_ready) m_handlers.on_ready();
      },
      G_PRIORITY_HIGH);

  m_running = true;
  if (!m_quitting) compat::run_main_loop();
  m_running = false;
  m_ended = true;

  for (guint id : m_signal_sources) g_source_remove(id);
  m_signal_sources.clear();
  m_tasks->end();
}

gboolean GtkPlatform::on_signal(gpointer self) {
  static_cast<GtkPlatform*>(self)->request_quit();
  return G_SOURCE_CONTINUE;
}

void GtkPlatform::request_quit() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (m_handlers.on_terminate) {
    m_handlers.on_terminate();
  } else {
    quit();
  }
}

Result<void> GtkPlatform::open_uri(const std::string& uri) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // The display's launch context gives the handler startup notification and the right screen.
  GObjectPtr<GdkAppLaunchContext> context;
  if (GdkDisplay* display = gdk_display_get_default())
    context = GObjectPtr<GdkAppLaunchContext>::adopt(gdk_display_get_app_launch_context(display));
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()),
                                         error.out()))
    return fail(Error::Kind::Other, error ? error.message() : "no handler for this address");
  return {};
}

void GtkPlatform::quit() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (m_quitting) return;
  m_quitting = true;
  // A dialog runs its own nested loop; end it too, or the app would wait on the user.
  for (OpenDialog* open : m_dialogs) {
    open->ended_by_quit = true;
    compat::respond_dialog(open->dialog, GTK_RESPONSE_NONE);
  }
  if (m_running) compat::quit_main_loop();
}

void GtkPlatform::post(std::function<void()> task) {
  m_tasks->post(std::move(task));
}

bool GtkPlatform::on_ui_thread() const {
  return m_ui_thread.is_current();
}

void GtkPlatform::register_scheme(const std::string& scheme) {
  const std::string key = "corvanta-scheme:" + scheme;
  if (g_object_get_data(G_OBJECT(m_context.get()), key.c_str())) return;
  webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), answer_scheme_request,
                                         nullptr, nullptr);
  // Secure and CORS-enabled, so that its pages count as a secure context and may fetch() it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_object_set_data(G_OBJECT(m_context.get()), key.c_str(), GINT_TO_POINTER(1));
}

Result<Window*> GtkPlatform::create_window(WindowOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (find_window(options.label))
    return fail(Error::Kind::InvalidInput, "a window with this label exists");
  if (options.bridge_handler && !m_extension_problem.empty())
    return fail(Error::Kind::NotFound, m_extension_problem);
  if (!options.scheme.empty() && options.scheme_handler) register_scheme(options.scheme);
  auto window = WebWindow::create(*this, m_context.get(), std::move(options));
  if (!window) return std::unexpected(window.error());
  m_windows.push_back(std::move(*window));
  return m_windows.back().get();
}

Window* GtkPlatform::find_window(std::string_view label) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  for (auto& window : m_windows)
    if (window->label() == label) return window.get();
  return nullptr;
}

std::vector<Window*> GtkPlatform::windows() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  std::vector<Window*> all;
  for (auto& window : m_windows) all.push_back(window.get());
  return all;
}

void GtkPlatform::hide_all_windows() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  for (auto& window : m_windows) (void)window->run_window_command(WindowCommand::Hide);
  // The requests would otherwise wait in the connection's buffer until the loop runs again.
  compat::flush_display();
}

void GtkPlatform::window_destroyed(WebWindow* window) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const auto& owned) { return owned.get() == window; });
  if (it == m_windows.end()) return;
  std::string label = window->label();
  m_windows.erase(it);
  if (m_handlers.on_window_destroyed) m_handlers.on_window_destroyed(label);
}

Result<void> GtkPlatform::create_tray(TrayOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // The application's own item carries the application id, so hosts match it to the desktop
  // entry, and draws the application's icon from the bundle at every size.
  auto tray = create_status_notifier(std::move(options), item_identity(m_application_id));
  if (!tray) return std::unexpected(tray.error());
  m_trays.push_back(std::move(*tray));
  return {};
}

Result<std::unique_ptr<Tray>> GtkPlatform::create_page_tray(TrayOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  return create_status_notifier(std::move(options), item_identity({}));
}

ItemIdentity GtkPlatform::item_identity(const std::string& exported_id) const {
  ItemIdentity identity{
      .exported_id = exported_id, .app_id = m_application_id, .app_pixmaps = m_app_pixmaps};
  // The icons were read from the folder's hicolor tree, so a host finds the name there too.
  if (!m_app_icons.empty()) identity.icon_theme_path = m_icon_folder.string();
  return identity;
}

int GtkPlatform::show_message_dialog(const MessageDialog& dialog) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // Once the app is quitting nobody may be left waiting on a dialog.
  if (m_quitting || m_ended) return -1;
  std::vector<std::string> buttons = dialog.buttons;
  if (buttons.empty()) buttons.emplace_back("OK");
  GtkWidget* parent = nullptr;
  if (auto* owner = static_cast<WebWindow*>(find_window(dialog.parent));
      owner && owner->state().visible)
    parent = owner->widget();
  auto widget = GObjectPtr<GtkWidget>::retain(compat::new_message_dialog(
      message_type(dialog.level), dialog.title, dialog.message, buttons, parent));

  const int response = run_dialog(widget.get());
  compat::destroy_window(widget.get());
  if (response < 0 || response >= static_cast<int>(buttons.size())) return -1;
  return response;
}

int GtkPlatform::run_dialog(GtkWidget* dialog) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (m_quitting || m_ended) return GTK_RESPONSE_NONE;
  OpenDialog open{dialog};
  m_dialogs.push_back(&open);
  const int response = compat::run_dialog(dialog);
  std::erase(m_dialogs, &open);
  return open.ended_by_quit ? GTK_RESPONSE_NONE : response;
}

void GtkPlatform::set_application_identity(const ApplicationIdentity& identity) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // Before the toolkit starts: it takes the program name for the X11 class and the Wayland app
  // id when it opens the display. The launcher's file name would otherwise stand in for both.
  if (!identity.id.empty()) {
    g_set_prgname(identity.id.c_str());
    m_application_id = identity.id;
  }
  // GLib keeps the first name for the whole process and complains about a second one. Without
  // it, the tray's title and the window list show the program name instead.
  if (!identity.name.empty() && g_get_application_name() == g_get_prgname())
    g_set_application_name(identity.name.c_str());
  m_icon_folder = identity.icon_folder;
}

std::vector<Monitor> GtkPlatform::monitors() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  return list_monitors();
}

std::optional<std::pair<double, double>> GtkPlatform::cursor_position() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  return pointer_position();
}

std::string GtkPlatform::theme() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // Before the toolkit is up there are no settings to read.
  if (!m_context) return Platform::theme();
  watch_theme();
  return m_theme->theme();
}

void GtkPlatform::watch_theme() {
  if (m_theme) return;
  m_theme = std::make_unique<ThemeWatch>([this](const std::string& value) {
    app_event({.kind = AppEvent::Kind::ThemeChanged, .theme = value});
  });
}

void GtkPlatform::watch_desktop() {
  watch_theme();
  if (!m_resume)
    m_resume =
        std::make_unique<ResumeWatch>([this] { app_event({.kind = AppEvent::Kind::Resumed}); });
}

std::string GtkPlatform::web_engine_version() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  return gtk::web_engine_version();
}

void GtkPlatform::set_app_event_handler(AppEventHandler handler) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  m_app_events = std::move(handler);
  // The watches need the toolkit and the buses: they start with the window system, so a launch
  // that only hands over to the running copy never connects to either.
  if (m_context) watch_desktop();
}

void GtkPlatform::app_event(const AppEvent& event) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  if (m_app_events) m_app_events(event);
}

}  // namespace corvanta::platform::gtk

namespace corvanta::platform {

std::unique_ptr<Platform> create_platform() {
  // Made first, while the process has a single thread and long before the first web view.
  gtk::avoid_blank_web_views();
  return std::make_unique<gtk::GtkPlatform>();
}

Result<void> open_window_system(Platform& platform) {
  auto* gtk = dynamic_cast<gtk::GtkPlatform*>(&platform);
  return gtk ? gtk->open_window_system() : Result<void>{};
}

}  // namespace corvanta::platform
