#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/menu.h"
#include "platform/platform.h"

namespace corvanta::platform::gtk {

// A menu served over D-Bus with the dbusmenu interface that status-area hosts read, on a
// connection of the caller's choice (each page tray item has its own). UI thread only; the menu
// is withdrawn when the object goes.
class DbusMenu {
 public:
  static Result<std::unique_ptr<DbusMenu>> create(GDBusConnection* bus, const char* path,
                                                  MenuHandler on_choose);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Replaces what the menu shows; hosts hear of it and read it again.
  void set_menu(std::optional<MenuEntry> menu);

 private:
  struct Node {
    const MenuEntry* entry;
    std::vector<int> children;
  };

  DbusMenu(GDBusConnection* bus, std::string path, MenuHandler on_choose);
  void index(const MenuEntry& entry);
  GVariant* properties(int id) const;
  GVariant* layout(int id, int depth) const;
  void event(int id, const char* name);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer);

  GObjectPtr<GDBusConnection> m_bus;
  std::string m_path;
  std::shared_ptr<MenuHandler> m_on_choose;
  guint m_registration = 0;
  std::uint32_t m_revision = 1;
  MenuEntry m_root{.kind = MenuEntry::Kind::Menu};
  // By dbusmenu id; 0 is the root.
  std::vector<Node> m_nodes;
};

}  // namespace corvanta::platform::gtk
