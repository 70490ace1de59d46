#include "platform/gtk/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/ui_thread.h"
#include "platform/gtk/dbus_menu.h"
#include "platform/gtk/status_notifier_protocol.h"

namespace corvanta::platform::gtk {

namespace {

// The sizes a host draws a status-area icon at, from 16 to 64 pixels, and their doubles for
// scaled displays.
constexpr int kPixmapSizes[] = {16, 24, 32, 48, 64, 96, 128};

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

Result<void> check_icon(const Image& icon) {
  if (icon.rgba.size() != std::uint64_t{icon.width} * icon.height * 4)
    return fail(Error::Kind::InvalidInput, "tray icon data does not match its size");
  if (icon.width > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ||
      icon.height > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
    return fail(Error::Kind::InvalidInput, "tray icon is too large");
  return {};
}

// One pixmap: ARGB32 in network byte order, as the item protocol carries icon pixels. `pixel`
// gives the RGBA of a pixel.
template <typename Pixel>
GVariant* pixmap(int width, int height, Pixel pixel) {
  std::vector<std::uint8_t> argb(std::size_t(width) * std::size_t(height) * 4);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, i += 4) {
      const std::uint8_t* rgba = pixel(x, y);
      argb[i] = rgba[3];
      argb[i + 1] = rgba[0];
      argb[i + 2] = rgba[1];
      argb[i + 3] = rgba[2];
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", width, height, bytes);
}

GVariant* image_pixmaps(const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || !check_icon(icon)) return no_pixmaps();
  GVariant* entry = pixmap(int(icon.width), int(icon.height), [&](int x, int y) {
    return icon.rgba.data() + (std::size_t(y) * icon.width + std::size_t(x)) * 4;
  });
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

// The application's icon at every size of kPixmapSizes, each scaled down from the smallest
// source that is at least as large (or up from the largest), so no host has to blur it.
GVariant* app_pixmaps(const std::vector<GObjectPtr<GdkPixbuf>>& sources) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GdkPixbuf* source = sources.back().get();
    for (const auto& candidate : sources) {
      if (gdk_pixbuf_get_width(candidate.get()) >= size) {
        source = candidate.get();
        break;
      }
    }
    auto scaled = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_get_width(source) == size && gdk_pixbuf_get_height(source) == size
            ? GDK_PIXBUF(g_object_ref(source))
            : gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER));
    if (!scaled) continue;
    auto rgba =
        GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_get_has_alpha(scaled.get())
                                         ? GDK_PIXBUF(g_object_ref(scaled.get()))
                                         : gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    g_variant_builder_add_value(&builder, pixmap(size, size, [&](int x, int y) {
      return pixels + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
    }));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

std::shared_ptr<GVariant> app_icon_pixmaps(const std::vector<GObjectPtr<GdkPixbuf>>& icons) {
  if (icons.empty()) return nullptr;
  return {g_variant_ref_sink(app_pixmaps(icons)), g_variant_unref};
}

namespace {

bool theme_has_icon(const std::string& name) {
  // The theme belongs to a screen; without a display there is none to ask.
  if (name.empty() || !gdk_screen_get_default()) return false;
  return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str());
}

class StatusNotifierItem final : public Tray {
 public:
  StatusNotifierItem(TrayOptions options, ItemIdentity identity)
      : m_id(std::move(options.id)),
        m_identity(std::move(identity)),
        m_state(std::move(options.state)),
        m_on_event(
            std::make_shared<std::function<void(const TrayEvent&)>>(std::move(options.on_event))),
        m_on_menu(std::make_shared<TrayMenuHandler>(std::move(options.on_menu))) {
    if (m_identity.exported_id.empty()) m_identity.exported_id = m_id;
  }

  ~StatusNotifierItem() override {
    m_on_event.reset();
    if (m_watcher_subscription)
      g_dbus_connection_signal_unsubscribe(m_bus.get(), m_watcher_subscription);
    m_menu.reset();
    if (m_registration) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
    // Closing the private connection drops its names at once, so hosts see the item go. Replies
    // still queued go out first: a handler that ends the item runs after its call was answered.
    if (m_bus) {
      g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
      g_dbus_connection_close_sync(m_bus.get(), nullptr, nullptr);
    }
  }

  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  Result<void> start();

  Result<void> update(const TrayState& state) override {
    CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
    if (auto valid = check_icon(state.icon); !valid) return valid;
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
  bool shows_app_icon() const {
    return m_identity.app_pixmaps && !m_state.icon_name.empty() &&
           m_state.icon_name == m_identity.app_id;
  }
  // The application's icon, which the bundle's folder holds: no look-up in the desktop's theme,
  // whose first use loads every index of it on this thread while the first page waits.
  bool names_bundle_icon() const { return shows_app_icon() && !m_identity.icon_theme_path.empty(); }
  GVariant* property(std::string_view name) const;
  void click(MouseButton button);
  // A token is good for one activation.
  std::string take_token() { return std::exchange(m_token, {}); }

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
    if (!value)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
  }
  static void on_watcher_owner_changed(GDBusConnection*, const char*, const char*, const char*,
                                       const char*, GVariant* parameters, gpointer self) {
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner && *new_owner) static_cast<StatusNotifierItem*>(self)->register_with_watcher();
  }
  void register_with_watcher();
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GErrorPtr error;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
    // No watcher yet is not a refusal: the item registers when one appears.
    if (!reply && !error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        !error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED) &&
        !error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      g_warning("The StatusNotifierWatcher refused a tray item: %s", error.message().c_str());
  }

  // The thread that made the item, which the platform holds to be its UI thread: the bus calls
  // and the menu belong to it.
  UiThread m_ui_thread;
  std::string m_id;
  ItemIdentity m_identity;
  TrayState m_state;
  // Shared with a running handler, so a handler may destroy the item.
  std::shared_ptr<std::function<void(const TrayEvent&)>> m_on_event;
  std::shared_ptr<TrayMenuHandler> m_on_menu;
  std::string m_token;
  GObjectPtr<GDBusConnection> m_bus;
  std::string m_bus_name;
  guint m_registration = 0;
  guint m_watcher_subscription = 0;
  std::unique_ptr<DbusMenu> m_menu;
};

Result<void> StatusNotifierItem::start() {
  if (auto valid = check_icon(m_state.icon); !valid) return valid;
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
  g_dbus_connection_set_exit_on_close(m_bus.get(), FALSE);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(sni::kItemIntrospection, error.out());
  g_assert(node);
  static const GDBusInterfaceVTable vtable = {
      .method_call = &StatusNotifierItem::on_method_call,
      .get_property = &StatusNotifierItem::on_get_property,
      .set_property = nullptr,
      .padding = {},
  };
  m_registration = g_dbus_connection_register_object(
      m_bus.get(), sni::kItemPath, node->interfaces[0], &vtable, this, nullptr, error.out());
  g_dbus_node_info_unref(node);
  if (!m_registration)
    return fail(Error::Kind::Io,
                fmt::format("could not export the tray item: {}", error.message()));

  // Copies: the handler may destroy the item, and with it this menu.
  auto menu =
      DbusMenu::create(m_bus.get(), sni::kMenuPath, [this, handler = m_on_menu](std::uint64_t key) {
        const auto keep = handler;
        const std::string token = take_token();
        if (*keep) (*keep)(key, token);
      });
  if (!menu) return std::unexpected(menu.error());
  m_menu = std::move(*menu);
  m_menu->set_menu(m_state.menu);

  static std::atomic<unsigned> counter{0};
  m_bus_name = fmt::format("{}-{}-{}", sni::kItemNamePrefix, getpid(), ++counter);
  constexpr guint32 kDoNotQueue = 4;
  VariantPtr requested(g_dbus_connection_call_sync(
      m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", m_bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  guint32 result = 0;
  if (requested) g_variant_get(requested.get(), "(u)", &result);
  if (result != 1)
    return fail(Error::Kind::Io, fmt::format("could not own the bus name {}", m_bus_name));

  // The panel may start after the item, and a watcher that restarts forgets its items: announce
  // this one now and whenever a watcher appears.
  m_watcher_subscription = g_dbus_connection_signal_subscribe(
      m_bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", sni::kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      &StatusNotifierItem::on_watcher_owner_changed, this, nullptr);
  register_with_watcher();
  return {};
}

void StatusNotifierItem::register_with_watcher() {
  // Asynchronous: the watcher reads the item's properties before it answers, and those reads
  // are served on this thread. Without a watcher yet the call fails quietly.
  g_dbus_connection_call(m_bus.get(), sni::kWatcherName, sni::kWatcherPath, sni::kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         &StatusNotifierItem::on_registered, nullptr);
}

GVariant* StatusNotifierItem::property(std::string_view n) const {
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(m_identity.exported_id.c_str());
  if (n == "Title") {
    const char* app = g_get_application_name();
    return g_variant_new_string(!m_state.title.empty() ? m_state.title.c_str()
                                : app && *app          ? app
                                                       : m_id.c_str());
  }
  if (n == "Status") return g_variant_new_string(status());
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName")
    return g_variant_new_string(
        names_bundle_icon() || theme_has_icon(m_state.icon_name) ? m_state.icon_name.c_str() : "");
  if (n == "IconThemePath")
    return g_variant_new_string(names_bundle_icon() ? m_identity.icon_theme_path.c_str() : "");
  if (n == "IconPixmap")
    return shows_app_icon() ? g_variant_ref(m_identity.app_pixmaps.get())
                            : image_pixmaps(m_state.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), m_state.tooltip.c_str(), "");
  // On, hosts open the menu on a primary click instead of calling Activate.
  if (n == "ItemIsMenu")
    return g_variant_new_boolean(m_state.menu_on_left_click && m_state.menu.has_value());
  if (n == "Menu") return g_variant_new_object_path(sni::kMenuPath);
  return nullptr;
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                        const char* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view name(method);
  if (name == "ProvideXdgActivationToken") {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    item->m_token = token ? token : "";
  }
  // Answer first: a handler may take a while or destroy the item.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") item->click(MouseButton::Left);
  if (name == "SecondaryActivate") item->click(MouseButton::Middle);
  if (name == "ContextMenu") item->click(MouseButton::Right);
}

void StatusNotifierItem::click(MouseButton button) {
  // The item protocol carries one call per click, sent on press or on release as the host
  // chooses, so both halves are delivered back to back; the token goes with the release, which
  // is what brings a window forward.
  const auto handler = m_on_event;
  const std::string token = take_token();
  for (ButtonState state : {ButtonState::Down, ButtonState::Up}) {
    if (!*handler || handler.use_count() == 1) return;
    (*handler)(TrayEvent{.kind = TrayEvent::Kind::Click,
                         .button = button,
                         .state = state,
                         .activation_token = state == ButtonState::Up ? token : std::string()});
  }
}

}  // namespace

Result<std::unique_ptr<Tray>> create_status_notifier(TrayOptions options, ItemIdentity identity) {
  auto item = std::make_unique<StatusNotifierItem>(std::move(options), std::move(identity));
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Tray>(std::move(item));
}

}  // namespace corvanta::platform::gtk
