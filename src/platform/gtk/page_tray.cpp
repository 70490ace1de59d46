/*
 * Publishes one web page's tray icon on the session bus and turns a host's calls back into click
 * events. create_page_tray builds the item and starts it; only a started item reaches the caller,
 * so update can rely on an open connection. From then on hosts pull: they read properties, which
 * are computed from the stored state on each read, and update swaps that state and then signals
 * them to read again. The objects are exported before the bus name is claimed, and the name before
 * the watcher is told, so a host that reacts at once finds everything in place. Teardown withdraws
 * these pieces before the connection closes.
 */
#include "platform/gtk/page_tray.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>

#include "platform/gtk/dbus_menu.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/status_notifier_protocol.h"

namespace corvanta::platform::gtk {

namespace {

// Drops a reference that is owned outright, such as a call's reply. Freshly built values that are
// handed straight to GLib stay out of VariantPtr, since their floating reference is taken over by
// the receiver.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Gives an array with one picture, or an empty array when the image has no pixels, its data does
// not match its size, or a side does not fit the signed 32-bit field of the wire format.
GVariant* pixmaps(const Image& icon) {
  // Multiplied in 64 bits: 65536 by 65536 gives 4294967296, where 32 bits would wrap to 0.
  const std::uint64_t pixels = std::uint64_t{icon.width} * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4 ||
      icon.width > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ||
      icon.height > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // ARGB32 in network byte order, as the item protocol carries icon pixels.
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // Alpha moves from last to first: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  // GLib copies the bytes here, so the local buffer may go when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* entry = g_variant_new("(ii@ay)", static_cast<gint32>(icon.width),
                                  static_cast<gint32>(icon.height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

// GDBus holds plain pointers to this object from start() on, so it must stay at one address and
// withdraw its callbacks before it dies.
class SniPageTray final : public PageTray {
 public:
  explicit SniPageTray(PageTrayOptions options)
      : m_id(std::move(options.id)),
        m_state(std::move(options.state)),
        m_on_event(
            std::make_shared<std::function<void(const TrayEvent&)>>(std::move(options.on_event))),
        m_on_menu(std::move(options.on_menu)) {}

  // Also runs for an item whose start() stopped halfway, hence a check before each step. The menu
  // goes while the connection it was created on is still open.
  ~SniPageTray() override {
    if (m_watcher_subscription)
      g_dbus_connection_signal_unsubscribe(m_bus.get(), m_watcher_subscription);
    m_menu.reset();
    if (m_registration) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
    // Closing the private connection drops its names at once, so hosts see the item go.
    if (m_bus) g_dbus_connection_close_sync(m_bus.get(), nullptr, nullptr);
  }

  Result<void> start();

  Result<void> update(const PageTrayState& state) override {
    // Stored before any signal goes out, because the signals for icon, title and tooltip carry no
    // data and hosts answer them by reading the properties.
    m_state = state;
    if (m_menu) m_menu->set_menu(m_state.menu);
    for (const char* signal : {"NewIcon", "NewTitle", "NewToolTip"})
      g_dbus_connection_emit_signal(m_bus.get(), nullptr, sni::kItemPath, sni::kItemInterface,
                                    signal, nullptr, nullptr);
    g_dbus_connection_emit_signal(m_bus.get(), nullptr, sni::kItemPath, sni::kItemInterface,
                                  "NewStatus", g_variant_new("(s)", status()), nullptr);
    return {};
  }

 private:
  const char* status() const { return m_state.visible ? "Active" : "Passive"; }
  GVariant* property(std::string_view name) const;
  void click(MouseButton button);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
    // Answered before the handler runs, so the host does not wait for the page. Methods not
    // matched below get this empty reply and nothing more.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto* item = static_cast<SniPageTray*>(self);
    const std::string_view name(method);
    if (name == "Activate") item->click(MouseButton::Left);
    if (name == "SecondaryActivate") item->click(MouseButton::Middle);
    if (name == "ContextMenu") item->click(MouseButton::Right);
  }
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<SniPageTray*>(self)->property(name);
    // GDBus expects an error to be set whenever a getter returns null.
    if (!value)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
  }
  static void on_watcher_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                       const char*, GVariant* parameters, gpointer self) {
    const char* new_owner = nullptr;
    // The arguments are the name, its old owner and its new owner. An empty new owner means the
    // watcher left, which needs no action. The strings are borrowed from the parameters and are
    // not freed.
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner && *new_owner) static_cast<SniPageTray*>(self)->register_with_watcher();
  }
  void register_with_watcher();
  // Gets no pointer to the item, since the reply may arrive after the item is gone.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GErrorPtr error;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
    // No watcher yet is not a refusal: the item registers when one appears.
    if (!reply && !error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        !error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED) &&
        !error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      g_warning("The StatusNotifierWatcher refused a page's tray item: %s",
                error.message().c_str());
  }

  std::string m_id;
  PageTrayState m_state;
  std::shared_ptr<std::function<void(const TrayEvent&)>> m_on_event;
  MenuHandler m_on_menu;
  GObjectPtr<GDBusConnection> m_bus;
  std::string m_bus_name;
  // Zero means not registered; GLib hands out ids above zero. The same holds for the subscription
  // below.
  guint m_registration = 0;
  guint m_watcher_subscription = 0;
  std::unique_ptr<DbusMenu> m_menu;
};

Result<void> SniPageTray::start() {
  GErrorPtr error;
  GFreePtr<gchar> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address)
    return fail(Error::Kind::Unsupported, fmt::format("no session bus: {}", error.message()));
  m_bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!m_bus)
    return fail(Error::Kind::Unsupported, fmt::format("no session bus: {}", error.message()));
  // Losing the bus must not end the whole process over a tray icon.
  g_dbus_connection_set_exit_on_close(m_bus.get(), FALSE);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni::kItemIntrospection, error.out());
  g_assert(node);
  static const GDBusInterfaceVTable vtable = {
      .method_call = &SniPageTray::on_method_call,
      .get_property = &SniPageTray::on_get_property,
      .set_property = nullptr,
      .padding = {},
  };
  m_registration = g_dbus_connection_register_object(
      m_bus.get(), sni::kItemPath, node->interfaces[0], &vtable, this, nullptr, error.out());
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(node);
  if (!m_registration)
    return fail(Error::Kind::Io,
                fmt::format("could not export the tray item: {}", error.message()));

  auto menu = DbusMenu::create(m_bus.get(), sni::kMenuPath, m_on_menu);
  if (!menu) return std::unexpected(menu.error());
  m_menu = std::move(*menu);
  m_menu->set_menu(m_state.menu);

  // Named apart from the shell's own items of this process.
  static std::atomic<unsigned> counter{0};
  // With process id 4242 the first item's name ends in "-4242-page1" and the next in
  // "-4242-page2".
  m_bus_name = fmt::format("{}-{}-page{}", sni::kItemNamePrefix, getpid(), ++counter);
  // Makes the bus refuse a name that is already taken instead of putting this connection in line
  // for it.
  constexpr guint32 kDoNotQueue = 4;
  VariantPtr requested(g_dbus_connection_call_sync(
      m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", m_bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  // Stays 0 when the call itself fails, so that case and a refusal share the check for 1, the
  // bus's answer for a new primary owner.
  guint32 result = 0;
  if (requested) g_variant_get(requested.get(), "(u)", &result);
  if (result != 1)
    return fail(Error::Kind::Io, fmt::format("could not own the bus name {}", m_bus_name));

  // The panel may start after the page made its item, and a watcher that restarts forgets its
  // items: announce this one now and whenever a watcher appears.
  m_watcher_subscription = g_dbus_connection_signal_subscribe(
      m_bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", sni::kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      &SniPageTray::on_watcher_owner_changed, this, nullptr);
  // Comes after the subscription, so a watcher that starts in between is not missed; at worst the
  // item is announced twice.
  register_with_watcher();
  return {};
}

void SniPageTray::register_with_watcher() {
  // Asynchronous: the watcher reads the item's properties before it answers, and those reads
  // are served on this thread. Without a watcher yet the call fails quietly.
  g_dbus_connection_call(m_bus.get(), sni::kWatcherName, sni::kWatcherPath, sni::kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &SniPageTray::on_registered,
                         nullptr);
}

// Returns a new value for a known name and null for others, which on_get_property turns into an
// error.
GVariant* SniPageTray::property(std::string_view n) const {
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(m_id.c_str());
  if (n == "Title") {
    const char* app = g_get_application_name();
    // Falls back from the page's title to the application's name and then to the id: with no title
    // and an application named "Notes", hosts read "Notes".
    return g_variant_new_string(!m_state.title.empty() ? m_state.title.c_str()
                                : app && *app          ? app
                                                       : m_id.c_str());
  }
  if (n == "Status") return g_variant_new_string(status());
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return pixmaps(m_state.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" ||
      n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  // The fields are icon name, icon pixels, title and text; the page's tooltip travels as the
  // title.
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         m_state.tooltip.c_str(), "");
  // On, hosts open the menu on a primary click instead of calling Activate.
  if (n == "ItemIsMenu")
    return g_variant_new_boolean(m_state.menu_on_left_click && m_state.menu.has_value());
  if (n == "Menu") return g_variant_new_object_path(sni::kMenuPath);
  return nullptr;
}

void SniPageTray::click(MouseButton button) {
  // The item protocol carries one call per click, sent on press or on release as the host
  // chooses, so both halves are delivered back to back.
  const auto handler = m_on_event;
  // The local copy of the pointer keeps the function alive through both calls, even if the handler
  // drops the item.
  for (ButtonState state : {ButtonState::Down, ButtonState::Up})
    if (*handler)
      (*handler)(TrayEvent{.kind = TrayEvent::Kind::Click, .button = button, .state = state});
}

}  // namespace

Result<std::unique_ptr<PageTray>> create_page_tray(PageTrayOptions options) {
  auto item = std::make_unique<SniPageTray>(std::move(options));
  // On failure the half-started item is destroyed here, which undoes whatever start() had set up.
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<PageTray>(std::move(item));
}

}  // namespace corvanta::platform::gtk
