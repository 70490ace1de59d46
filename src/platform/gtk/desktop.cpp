/*
 * Answers questions about the desktop (monitors, pointer, web engine version) and watches it for
 * theme changes and for waking from sleep. The queries read GDK's current state and give an empty
 * result when there is no display. The theme watch starts from the GTK settings, then connects to
 * the session bus and lets the portal's colour scheme take precedence once it arrives. Both
 * watches pass their raw address to asynchronous callbacks, so their destructors cancel what is
 * pending, and the callbacks check the result before touching the object.
 */
#include "platform/gtk/desktop.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"

namespace corvanta::platform::gtk {

namespace {

// The appearance namespace serves twice: as the argument of the first read and as the filter on
// the change signal.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

std::string monitor_name(GdkMonitor* monitor, int index) {
  // X11 reports the output's connector name as the model; the manufacturer says who made it.
  const char* model = gdk_monitor_get_model(monitor);
  // A missing or empty model falls back to the position, so the first monitor would be
  // "monitor-0".
  if (model && *model) return model;
  return fmt::format("monitor-{}", index);
}

// The session bus as the environment names it. GLib's own lookup would fall back to starting a
// bus of its own (through dbus-launch), which outlives the shell; without a bus the GTK settings
// decide the theme.
std::string session_bus_address() {
  // An address set in the environment wins over the socket in the runtime folder. An empty result
  // means no bus, and the caller then does not connect.
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = g_get_user_runtime_dir(); runtime && *runtime) {
    GFreePtr<gchar> socket(g_build_filename(runtime, "bus", nullptr));
    // GLib gives a fallback folder when no runtime folder is set, so the socket has to exist
    // before it is named.
    if (g_file_test(socket.get(), G_FILE_TEST_EXISTS))
      return fmt::format("unix:path={}", socket.get());
  }
  return {};
}

// Accepts "Adwaita-dark" as well as "Adwaita:dark", in any letter case. A name that only contains
// the word elsewhere, such as "Darkish", does not count.
bool ends_with_dark(std::string_view theme) {
  const std::string name = ascii_lowercase(theme);
  return name.ends_with("-dark") || name.ends_with(":dark");
}

}  // namespace

// Lists monitors in GDK's index order, the same numbering monitor_of returns. The work area is the
// geometry less the space taken by panels and docks, where the desktop reports it.
std::vector<Monitor> list_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // This may be null, and then no monitor is marked primary.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    out.push_back({.name = monitor_name(monitor, i),
                   .x = geometry.x,
                   .y = geometry.y,
                   .width = geometry.width,
                   .height = geometry.height,
                   .work_x = work.x,
                   .work_y = work.y,
                   .work_width = work.width,
                   .work_height = work.height,
                   .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
                   .primary = monitor == primary});
  }
  return out;
}

// Gives -1 when the widget has no native window yet, when there is no display, or when the monitor
// is not in the list. An index holds only until monitors are added or removed.
int monitor_of(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  GdkDisplay* display = gdk_display_get_default();
  if (!native || !display) return -1;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return -1;
}

// The empty result keeps "no pointer" apart from a pointer at (0, 0).
std::optional<std::pair<double, double>> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  return std::pair(x, y);
}

std::string web_engine_version() {
  // These functions report the library loaded at run time, which can differ from the headers the
  // program was built with.
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

ThemeWatch::ThemeWatch(std::function<void(const std::string&)> changed)
    : m_changed(std::move(changed)),
      m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  // Set directly and not through update, so the callback does not run during construction.
  m_theme = gtk_theme();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(on_gtk_setting), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
  }
  // A connection of its own: the shared one would be bound to the environment of this moment
  // for the whole process.
  const std::string address = session_bus_address();
  // As a client of a message bus, the connection has to authenticate and then register with the
  // bus; the two flags ask for these steps. Everything from here on happens in on_portal_ready.
  if (!address.empty())
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, m_cancellable.get(), on_portal_ready, this);
}

// The GTK settings object outlives this watch, so its handlers must be removed by hand. Cancelling
// makes a pending connect or read finish with an error, which its callback takes as a reason to
// return.
ThemeWatch::~ThemeWatch() {
  g_cancellable_cancel(m_cancellable.get());
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_handlers_disconnect_by_data(settings, this);
  if (m_bus && m_subscription != 0)
    g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

// The preference for dark wins over the theme name, which may be null. Without settings the answer
// is "light".
std::string ThemeWatch::gtk_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name && ends_with_dark(name));
  g_free(name);
  return dark ? "dark" : "light";
}

// Reports real changes only, since several sources may announce the same theme. The new value is
// stored before the callback runs, so a nested update compares against it.
void ThemeWatch::update(std::string value) {
  if (value == m_theme) return;
  m_theme = std::move(value);
  if (m_changed) m_changed(m_theme);
}

void ThemeWatch::apply_portal_value(GVariant* value) {
  // The value may arrive wrapped in one or two variants depending on the portal's version.
  GVariant* inner = g_variant_ref(value);
  // Each round takes a reference to the content before dropping the wrapper that holds it. A
  // variant holding the number 1 is unwrapped once, and the theme becomes "dark".
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // A value of another type leaves the last known scheme in force.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
    m_portal_scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  // "No preference" leaves the decision to the GTK theme.
  if (m_portal_scheme == 1u) return update("dark");
  if (m_portal_scheme == 2u) return update("light");
  update(gtk_theme());
}

// The object is touched only after the result proves good, because a cancelled connect still calls
// back after the watch is gone.
void ThemeWatch::on_portal_ready(GObject*, GAsyncResult* result, gpointer self_data) {
  GErrorPtr error;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, error.out());
  if (!bus) return;  // no session bus (or cancelled): the GTK settings decide
  auto* self = static_cast<ThemeWatch*>(self_data);
  self->m_bus = GObjectPtr<GDBusConnection>::adopt(bus);
  // Subscribing before the first read means a change made between the two is not missed.
  self->m_subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, self, nullptr);
  // The read waits at most 2000 milliseconds. A reply that is not a single variant counts as a
  // failure and leaves the GTK theme in place.
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, self->m_cancellable.get(), on_portal_read,
                         self);
}

void ThemeWatch::on_portal_read(GObject* source, GAsyncResult* result, gpointer self_data) {
  GErrorPtr error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (!reply) return;  // no portal, or it does not know the key
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<ThemeWatch*>(self_data)->apply_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

// The subscription filters by namespace only, so other appearance keys arrive here too and are
// dropped. The two strings are borrowed from the parameters, while the value is owned and must be
// released.
void ThemeWatch::on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                   const char*, GVariant* parameters, gpointer self_data) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(key, kColorScheme) == 0)
    static_cast<ThemeWatch*>(self_data)->apply_portal_value(value);
  g_variant_unref(value);
}

void ThemeWatch::on_gtk_setting(GObject*, GParamSpec*, gpointer self_data) {
  auto* self = static_cast<ThemeWatch*>(self_data);
  // While the portal states a preference, changes to the GTK theme do not count.
  if (self->m_portal_scheme == 1u || self->m_portal_scheme == 2u) return;
  self->update(self->gtk_theme());
}

// Sleep is announced on the system bus, unlike the theme, so this watch uses GLib's shared system
// connection.
ResumeWatch::ResumeWatch(std::function<void()> resumed)
    : m_resumed(std::move(resumed)),
      m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  g_bus_get(G_BUS_TYPE_SYSTEM, m_cancellable.get(), on_bus, this);
}

// Cancelling covers a bus lookup still under way; unsubscribing covers one that has finished.
ResumeWatch::~ResumeWatch() {
  g_cancellable_cancel(m_cancellable.get());
  if (m_bus && m_subscription != 0)
    g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
}

void ResumeWatch::on_bus(GObject*, GAsyncResult* result, gpointer self_data) {
  GErrorPtr error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out());
  if (!bus) return;  // no system bus: resume is not reported
  auto* self = static_cast<ResumeWatch*>(self_data);
  self->m_bus = GObjectPtr<GDBusConnection>::adopt(bus);
  self->m_subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_sleep, self, nullptr);
}

// The signal comes twice per sleep: with true before the machine goes down and with false after it
// wakes. Only the second calls the handler.
void ResumeWatch::on_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer self_data) {
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  auto* self = static_cast<ResumeWatch*>(self_data);
  if (!going_to_sleep && self->m_resumed) self->m_resumed();
}

}  // namespace corvanta::platform::gtk
