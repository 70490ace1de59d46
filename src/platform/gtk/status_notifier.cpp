#include "platform/gtk/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/status_notifier_protocol.h"

namespace corvanta::platform {

namespace {

using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr const char* kMenuIdKey = "corvanta-menu-id";
// How often and how many times the item looks for its own menu on the bus before it registers.
constexpr guint kMenuProbeIntervalMs = 20;
constexpr int kMenuProbes = 250;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes a new variant whether the caller got it floating or owned.
VariantPtr own_variant(GVariant* value) {
  return VariantPtr(g_variant_ref_sink(value));
}

VariantPtr empty_pixmaps() {
  return own_variant(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0));
}

// A menu label is shown literally: a single underscore would otherwise mark an access key.
std::string escape_menu_label(const std::string& label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return escaped;
}

// The handlers outlive the item while one of them runs, so a handler may destroy the item.
struct Handlers {
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
  bool alive = true;
};

class DbusStatusNotifier final : public StatusNotifier {
 public:
  DbusStatusNotifier(GObjectPtr<GDBusConnection> bus, TrayOptions options, VariantPtr pixmap)
      : m_bus(std::move(bus)),
        m_id(options.id),
        m_pixmap(std::move(pixmap)),
        m_handlers(std::make_shared<Handlers>(
            Handlers{std::move(options.on_menu), std::move(options.on_event)})) {
    const char* app_name = g_get_application_name();
    m_title = app_name && *app_name ? app_name : m_id;
  }

  ~DbusStatusNotifier() override;

  DbusStatusNotifier(const DbusStatusNotifier&) = delete;
  DbusStatusNotifier& operator=(const DbusStatusNotifier&) = delete;

  Result<void> start(const std::vector<MenuItem>& menu);

 private:
  Result<void> build_menu(const std::vector<MenuItem>& menu);
  Result<void> export_item();
  Result<void> own_name();
  void probe_menu();
  void register_with_watcher();

  GVariant* property(const char* name) const;
  void emit_click(MouseButton button);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);
  static void on_watcher_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                       const char*, GVariant* parameters, gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer);
  static void on_menu_probed(GObject* bus, GAsyncResult* result, gpointer self);

  GObjectPtr<GDBusConnection> m_bus;
  std::string m_id;
  std::string m_title;
  std::string m_bus_name;
  VariantPtr m_pixmap;
  std::shared_ptr<Handlers> m_handlers;

  GObjectPtr<DbusmenuServer> m_menu_server;
  GObjectPtr<DbusmenuMenuitem> m_menu_root;
  std::vector<GObjectPtr<DbusmenuMenuitem>> m_menu_items;

  guint m_registration = 0;
  guint m_watcher_subscription = 0;
  guint m_probe_timer = 0;
  int m_probes_left = kMenuProbes;
  bool m_menu_exported = false;
  bool m_name_owned = false;
  GObjectPtr<GCancellable> m_cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
};

// ARGB32 in network byte order, as the item protocol carries icon pixels.
Result<VariantPtr> icon_pixmaps(const Image& icon) {
  const std::uint64_t pixels = std::uint64_t{icon.width} * icon.height;
  if (icon.rgba.size() != pixels * 4)
    return fail(Error::Kind::InvalidInput, "tray icon data does not match its size");
  if (pixels == 0) return empty_pixmaps();
  if (icon.width > std::numeric_limits<std::int32_t>::max() ||
      icon.height > std::numeric_limits<std::int32_t>::max())
    return fail(Error::Kind::InvalidInput, "tray icon is too large");

  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* entry = g_variant_new("(ii@ay)", static_cast<gint32>(icon.width),
                                  static_cast<gint32>(icon.height), bytes);
  return own_variant(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1));
}

DbusStatusNotifier::~DbusStatusNotifier() {
  m_handlers->alive = false;
  g_cancellable_cancel(m_cancellable.get());
  if (m_probe_timer) g_source_remove(m_probe_timer);
  if (m_watcher_subscription)
    g_dbus_connection_signal_unsubscribe(m_bus.get(), m_watcher_subscription);
  if (m_registration) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
  for (auto& item : m_menu_items) g_signal_handlers_disconnect_by_data(item.get(), this);
  m_menu_server.reset();
  if (m_name_owned) {
    // Synchronous so that hosts see the item vanish before anything else this thread does.
    VariantPtr reply(g_dbus_connection_call_sync(
        m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr));
  }
}

Result<void> DbusStatusNotifier::start(const std::vector<MenuItem>& menu) {
  // The item's path is fixed by the protocol, so a process shows one item at a time; exporting
  // it first makes a second item fail before it touches the menu path.
  if (auto exported = export_item(); !exported) return exported;
  if (auto built = build_menu(menu); !built) return built;
  if (auto owned = own_name(); !owned) return owned;

  // The panel may start after the shell, and a watcher that restarts forgets its items: announce
  // this one whenever a watcher appears.
  m_watcher_subscription = g_dbus_connection_signal_subscribe(
      m_bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", sni::kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      &DbusStatusNotifier::on_watcher_owner_changed, this, nullptr);
  probe_menu();
  return {};
}

Result<void> DbusStatusNotifier::build_menu(const std::vector<MenuItem>& menu) {
  m_menu_root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
  if (!m_menu_root) return fail("could not create the tray menu");
  for (const MenuItem& entry : menu) {
    auto item = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    if (!item) return fail(fmt::format("could not create the menu item \"{}\"", entry.id));
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_menu_label(entry.label).c_str());
    dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    g_object_set_data_full(G_OBJECT(item.get()), kMenuIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&DbusStatusNotifier::on_item_activated), this);
    dbusmenu_menuitem_child_append(m_menu_root.get(), item.get());
    m_menu_items.push_back(std::move(item));
  }
  // The server takes the session bus connection itself; it is the same shared connection as
  // m_bus, so the menu lives under the item's own unique name.
  m_menu_server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(sni::kMenuPath));
  if (!m_menu_server) return fail("could not export the tray menu");
  dbusmenu_server_set_root(m_menu_server.get(), m_menu_root.get());
  return {};
}

Result<void> DbusStatusNotifier::export_item() {
  GErrorPtr error;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni::kItemIntrospection, error.out());
  g_assert(node);
  static const GDBusInterfaceVTable vtable = {
      .method_call = &DbusStatusNotifier::on_method_call,
      .get_property = &DbusStatusNotifier::on_get_property,
      .set_property = nullptr,
      .padding = {},
  };
  m_registration = g_dbus_connection_register_object(
      m_bus.get(), sni::kItemPath, node->interfaces[0], &vtable, this, nullptr, error.out());
  g_dbus_node_info_unref(node);
  if (!m_registration)
    return fail(Error::Kind::Io,
                fmt::format("could not export the tray icon: {}", error.message()));
  return {};
}

Result<void> DbusStatusNotifier::own_name() {
  // One process may show several items; each gets its own name.
  static std::atomic<unsigned> counter{0};
  m_bus_name = fmt::format("{}-{}-{}", sni::kItemNamePrefix, getpid(), ++counter);

  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_sync(
      m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", m_bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply)
    return fail(Error::Kind::Io,
                fmt::format("could not own the bus name {}: {}", m_bus_name, error.message()));
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  if (result != kPrimaryOwner)
    return fail(Error::Kind::Io, fmt::format("the bus name {} is taken", m_bus_name));
  m_name_owned = true;
  return {};
}

// The menu library acquires the bus on its own and exports the menu a few dispatches later. A
// host reads the menu as soon as it hears of the item, so the item registers only once a call to
// its own menu succeeds.
void DbusStatusNotifier::probe_menu() {
  g_dbus_connection_call(m_bus.get(), g_dbus_connection_get_unique_name(m_bus.get()),
                         sni::kMenuPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", sni::kMenuInterface, "Version"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable.get(),
                         &DbusStatusNotifier::on_menu_probed, this);
}

void DbusStatusNotifier::on_menu_probed(GObject* bus, GAsyncResult* result, gpointer self) {
  GErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
  // Cancelled means the item is gone.
  if (error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* item = static_cast<DbusStatusNotifier*>(self);
  if (!reply && --item->m_probes_left > 0) {
    item->m_probe_timer = g_timeout_add(
        kMenuProbeIntervalMs,
        [](gpointer data) {
          auto* retrying = static_cast<DbusStatusNotifier*>(data);
          retrying->m_probe_timer = 0;
          retrying->probe_menu();
          return G_SOURCE_REMOVE;
        },
        item);
    return;
  }
  // Without a menu after all that, an icon that still answers clicks beats none.
  if (!reply) g_warning("The tray menu did not appear on the bus: %s", error.message().c_str());
  item->m_menu_exported = true;
  item->register_with_watcher();
}

void DbusStatusNotifier::register_with_watcher() {
  // Asynchronous: a watcher may read the item's properties before it answers, and those reads
  // are served on this thread. Without a watcher yet the call fails quietly; the item registers
  // when one appears.
  g_dbus_connection_call(m_bus.get(), sni::kWatcherName, sni::kWatcherPath, sni::kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_cancellable.get(),
                         &DbusStatusNotifier::on_registered, nullptr);
}

void DbusStatusNotifier::on_registered(GObject* bus, GAsyncResult* result, gpointer) {
  GErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
  if (reply || error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return;
  g_warning("The StatusNotifierWatcher refused the tray icon: %s", error.message().c_str());
}

void DbusStatusNotifier::on_watcher_owner_changed(GDBusConnection*, const char*, const char*,
                                                  const char*, const char*, GVariant* parameters,
                                                  gpointer self) {
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  auto* item = static_cast<DbusStatusNotifier*>(self);
  // Before the menu is up, the item registers by itself once it is.
  if (new_owner && *new_owner && item->m_menu_exported) item->register_with_watcher();
}

GVariant* DbusStatusNotifier::property(const char* name) const {
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(m_id.c_str());
  if (n == "Title") return g_variant_new_string(m_title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return g_variant_ref(m_pixmap.get());
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps().release();
  // The icon travels as pixels; there is no theme folder of our own to point at.
  if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" ||
      n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps().release(), "", "");
  // Off, so that a primary click reaches Activate instead of opening the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(sni::kMenuPath);
  return nullptr;
}

GVariant* DbusStatusNotifier::on_get_property(GDBusConnection*, const char*, const char*,
                                              const char*, const char* name, GError** error,
                                              gpointer self) {
  GVariant* value = static_cast<DbusStatusNotifier*>(self)->property(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return value;
}

void DbusStatusNotifier::emit_click(MouseButton button) {
  // The protocol has no button states, so both halves are delivered back to back.
  const std::shared_ptr<Handlers> handlers = m_handlers;
  for (ButtonState state : {ButtonState::Down, ButtonState::Up}) {
    if (!handlers->alive || !handlers->on_event) return;
    handlers->on_event(TrayEvent{.kind = TrayEvent::Kind::Click, .button = button, .state = state});
  }
}

void DbusStatusNotifier::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                        const char* method, GVariant*,
                                        GDBusMethodInvocation* invocation, gpointer self) {
  // Answer first: a handler may take a while or destroy the item.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto* item = static_cast<DbusStatusNotifier*>(self);
  const std::string_view name(method);
  if (name == "Activate") {
    item->emit_click(MouseButton::Left);
  } else if (name == "SecondaryActivate") {
    item->emit_click(MouseButton::Middle);
  } else if (name == "ContextMenu") {
    // The host opens the exported menu itself; the shell only hears about the click.
    item->emit_click(MouseButton::Right);
  }
}

void DbusStatusNotifier::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  const std::shared_ptr<Handlers> handlers = static_cast<DbusStatusNotifier*>(self)->m_handlers;
  if (id && handlers->alive && handlers->on_menu) handlers->on_menu(std::string(id));
}

}  // namespace

Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(TrayOptions options) {
  auto pixmap = icon_pixmaps(options.icon);
  if (!pixmap) return std::unexpected(pixmap.error());

  GErrorPtr error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus)
    return fail(Error::Kind::Unsupported, fmt::format("no session bus: {}", error.message()));

  std::vector<MenuItem> menu = std::move(options.menu);
  auto item =
      std::make_unique<DbusStatusNotifier>(std::move(bus), std::move(options), std::move(*pixmap));
  if (auto started = item->start(menu); !started) return std::unexpected(started.error());
  return item;
}

}  // namespace corvanta::platform
