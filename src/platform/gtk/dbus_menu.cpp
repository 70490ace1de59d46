/*
 * Serves a menu tree over D-Bus so that a status-area host can draw it and report clicks. The tree
 * is flattened into a node table whose positions are the ids hosts use, and each node points into
 * the stored root entry, so tree and table have to be replaced together. Hosts read the table
 * through the method handler, which builds property dictionaries and nested layouts on demand.
 * Replacing the menu rebuilds the table, raises the revision and signals hosts to fetch again.
 * Clicks come back by id, are checked against the table, and reach the caller's handler as the
 * entry's key.
 */
#include "platform/gtk/dbus_menu.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>

#include "platform/gtk/menu_accelerator.h"

namespace corvanta::platform::gtk {

namespace {

// GDBus checks incoming calls against these signatures before the handler runs, which is why the
// handler unpacks its parameters without testing their types. A signature changed here needs the
// matching format string changed in on_method_call.
constexpr const char kMenuIntrospection[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ia(s))" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* kInterface = "com.canonical.dbusmenu";

// Hosts read a single underscore as an access-key marker.
std::string escape_label(const std::string& text) {
  // Copying byte by byte is fine for UTF-8, where an underscore byte cannot occur inside a longer
  // character. "save_as" becomes "save__as", which a host shows with one underscore.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The shortcut as one list of modifier names followed by the key's name.
GVariant* shortcut(const Accelerator& accelerator) {
  // The value has type "aas", a list of key combinations. Ctrl+S would be one inner list holding
  // the modifier and the key, so the outer list has exactly one element.
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  for (const std::string& name : shortcut_names(accelerator))
    g_variant_builder_add(&keys, "s", name.c_str());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

// Returns a floating byte array with the icon encoded as PNG, or null when the image is empty, its
// buffer does not fit its size, or encoding fails. A 16 by 16 icon has 256 pixels and must bring
// exactly 1024 bytes of RGBA.
GVariant* png_bytes(const Image& icon) {
  // Widening before the multiplication keeps the product of two 32-bit sizes from wrapping.
  const std::uint64_t pixels = std::uint64_t{icon.width} * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf holds its own reference to the bytes, so this one can go now.
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return nullptr;
  // The array copies the buffer, which is why it can be freed right after.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, buffer, size, 1);
  g_free(buffer);
  return value;
}

}  // namespace

// The handler sits behind a shared pointer so that a running call can hold on to it independently
// of this object. Indexing the empty root here means id 0 exists before the first set_menu.
DbusMenu::DbusMenu(GDBusConnection* bus, std::string path, MenuHandler on_choose)
    : m_bus(GObjectPtr<GDBusConnection>::retain(bus)),
      m_path(std::move(path)),
      m_on_choose(std::make_shared<MenuHandler>(std::move(on_choose))) {
  index(m_root);
}

// The object is on the heap before it is registered because D-Bus keeps its raw address as
// callback data. On failure the registration id stays 0, and the destructor then has nothing to
// withdraw.
Result<std::unique_ptr<DbusMenu>> DbusMenu::create(GDBusConnection* bus, const char* path,
                                                   MenuHandler on_choose) {
  std::unique_ptr<DbusMenu> menu(new DbusMenu(bus, path, std::move(on_choose)));
  GErrorPtr error;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuIntrospection, error.out());
  g_assert(node);
  static const GDBusInterfaceVTable vtable = {
      .method_call = &DbusMenu::on_method_call,
      .get_property = &DbusMenu::on_get_property,
      .set_property = nullptr,
      .padding = {},
  };
  // GDBus takes its own reference to the interface description, so the parsed node can be released
  // whether or not this succeeds.
  menu->m_registration = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable,
                                                           menu.get(), nullptr, error.out());
  g_dbus_node_info_unref(node);
  if (!menu->m_registration)
    return fail(Error::Kind::Io,
                fmt::format("could not export the tray menu: {}", error.message()));
  return menu;
}

// Withdrawing the object stops further calls from being dispatched to this address.
DbusMenu::~DbusMenu() {
  if (m_registration) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
}

// Numbers the tree depth first. A root with entries A (holding A1 and A2) and B gives root 0, A 1,
// A1 2, A2 3 and B 4, with children {1, 4} for the root and {2, 3} for A.
void DbusMenu::index(const MenuEntry& entry) {
  const int id = static_cast<int>(m_nodes.size());
  m_nodes.push_back(Node{&entry, {}});
  for (const MenuEntry& child : entry.children) {
    // The child's id is the table's size just before the child is added. The parent is looked up
    // again on each pass because the recursion may grow the vector and move its nodes.
    m_nodes[static_cast<std::size_t>(id)].children.push_back(static_cast<int>(m_nodes.size()));
    index(child);
  }
}

// An empty optional leaves a bare root without children, which hosts see as an empty menu.
void DbusMenu::set_menu(std::optional<MenuEntry> menu) {
  m_root = menu ? std::move(*menu) : MenuEntry{.kind = MenuEntry::Kind::Menu};
  // The old nodes point into the previous tree, so they are dropped and rebuilt before anything
  // can read them.
  m_nodes.clear();
  index(m_root);
  ++m_revision;
  // Parent 0 tells hosts that the whole tree is out of date. The revision starts at 1, so the
  // first replacement announces 2.
  g_dbus_connection_emit_signal(m_bus.get(), nullptr, m_path.c_str(), kInterface, "LayoutUpdated",
                                g_variant_new("(ui)", m_revision, 0), nullptr);
}

// Builds the full property dictionary of one item as a floating variant. The id must already be in
// range. The root gets only "children-display", as it has no label or state of its own.
GVariant* DbusMenu::properties(int id) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const MenuEntry& entry = *m_nodes[static_cast<std::size_t>(id)].entry;
  using Kind = MenuEntry::Kind;
  if (id == 0 || entry.kind == Kind::Submenu)
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  if (id != 0) {
    if (entry.kind == Kind::Separator) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(escape_label(entry.text).c_str()));
    }
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (entry.kind == Kind::Check) {
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(entry.checked));
    }
    if (entry.accelerator)
      g_variant_builder_add(&props, "{sv}", "shortcut", shortcut(*entry.accelerator));
    // An icon that cannot be encoded is left out and the item keeps its other properties.
    if (entry.icon)
      if (GVariant* png = png_bytes(*entry.icon))
        g_variant_builder_add(&props, "{sv}", "icon-data", png);
  }
  return g_variant_builder_end(&props);
}

// Nests each child's layout in a variant, recursing as deep as asked. Depth 0 gives the item with
// an empty child list, 1 adds its direct children, and a negative depth is passed on unchanged and
// so reaches the whole subtree.
GVariant* DbusMenu::layout(int id, int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (int child : m_nodes[static_cast<std::size_t>(id)].children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1));
  return g_variant_new("(i@a{sv}@av)", id, properties(id), g_variant_builder_end(&children));
}

// Ids come from the host and may belong to an earlier menu, so they are range-checked here. The
// root is refused as well, since it cannot be chosen. Event names other than "clicked" are
// ignored.
void DbusMenu::event(int id, const char* name) {
  if (id <= 0 || static_cast<std::size_t>(id) >= m_nodes.size()) return;
  if (std::string_view(name) != "clicked") return;
  const MenuEntry& entry = *m_nodes[static_cast<std::size_t>(id)].entry;
  // A host may still report a click on an item it was told is disabled, so the state is checked
  // again here.
  if (!entry.enabled || entry.kind == MenuEntry::Kind::Submenu ||
      entry.kind == MenuEntry::Kind::Separator)
    return;
  // Copies: the handler may replace this menu.
  const std::uint64_t key = entry.key;
  // The shared copy keeps the callable alive for the whole call, even if the menu's own pointer
  // goes meanwhile.
  const std::shared_ptr<MenuHandler> handler = m_on_choose;
  if (*handler) (*handler)(key);
}

// Each branch answers the invocation exactly once, and answering gives it up, so nothing may be
// read from it or its parameters afterwards.
void DbusMenu::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                              const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
  auto* menu = static_cast<DbusMenu*>(self);
  const std::string_view name(method);
  const auto valid = [&](int id) {
    return id >= 0 && static_cast<std::size_t>(id) < menu->m_nodes.size();
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The null target skips the list of wanted property names; the reply carries the full set for
    // every item.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (!valid(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu->m_revision, menu->layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    bool any = false;
    while (g_variant_iter_loop(ids, "i", &id)) {
      any = true;
      // Unknown ids are left out of the reply instead of failing the whole request.
      if (valid(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu->properties(id));
    }
    g_variant_iter_free(ids);
    // An empty list asks for every item.
    if (!any)
      for (std::size_t i = 0; i < menu->m_nodes.size(); ++i)
        g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(i),
                              menu->properties(static_cast<int>(i)));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* value = nullptr;
    if (valid(id)) {
      // The dictionary arrives floating, so it is sunk to own it. The looked-up value has its own
      // reference and outlives the dictionary.
      GVariant* all = g_variant_ref_sink(menu->properties(id));
      value = g_variant_lookup_value(all, property, nullptr);
      g_variant_unref(all);
    }
    // This covers both an unknown id and a property the item lacks, such as "label" on a
    // separator.
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                 "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply tuple took its own reference, because the value was not floating.
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // The name points into the parameters, which may be freed with the invocation once it is
    // answered, hence the copy.
    const std::string event_name(event);
    // Answer first: the handler may take a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu->event(id, event_name.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // Events are collected first so that the answer can go out before any handler runs. With five
    // nodes, events for ids 2 and 99 report 99 as an error and pass 2 on.
    std::vector<std::pair<int, std::string>> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!valid(id)) {
        g_variant_builder_add(&errors, "i", id);
        continue;
      }
      chosen.emplace_back(id, event);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [item, event_name] : chosen) menu->event(item, event_name.c_str());
  } else if (name == "AboutToShow") {
    // Changes are announced by LayoutUpdated when they happen, so opening a menu needs no refresh.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// Serves the interface's read-only properties, which are the same for every menu. An unknown name
// sets the error and returns null, as GDBus expects of a failed read.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* name, GError** error, gpointer) {
  const std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

}  // namespace corvanta::platform::gtk
