// The menus of a window: a page's menu bar above the web view, its context menus, and what the
// standard entries of an edit or window menu do.
#include "base/ui_thread.h"
#include "platform/gtk/gtk_compat_menu.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/web_window.h"

namespace corvanta::platform::gtk {

Result<void> WebWindow::set_menu_bar(std::optional<MenuEntry> menu, MenuHandler on_choose) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (m_menu_bar) {
    gtk_widget_destroy(m_menu_bar.get());
    m_menu_bar.reset();
  }
  if (!menu) return {};
  m_menu_bar = GObjectPtr<GtkWidget>::retain(compat::build_menu_bar(
      *menu, std::make_shared<MenuHandler>(std::move(on_choose)), m_accelerators.get()));
  gtk_box_pack_start(GTK_BOX(m_box.get()), m_menu_bar.get(), FALSE, FALSE, 0);
  return {};
}

Result<void> WebWindow::popup_menu(const MenuEntry& menu, std::optional<Point> at,
                                   MenuHandler on_choose) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  if (m_popup) gtk_widget_destroy(m_popup.get());
  m_popup = GObjectPtr<GtkWidget>::retain(compat::build_menu(
      menu, std::make_shared<MenuHandler>(std::move(on_choose)), m_accelerators.get()));
  compat::popup_menu(m_popup.get(), m_view.get(), at);
  return {};
}

Result<void> WebWindow::run_edit_command(EditCommand command) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  compat::run_edit_command(view(), command);
  return {};
}

Result<void> WebWindow::run_window_command(WindowCommand command) {
  CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
  GtkWindow* window = GTK_WINDOW(m_window.get());
  switch (command) {
    case WindowCommand::Minimize: gtk_window_iconify(window); return {};
    case WindowCommand::ToggleMaximize: return toggle_maximize();
    case WindowCommand::ToggleFullscreen:
      if (m_fullscreen) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return {};
    case WindowCommand::Hide:
      cancel_pending_show();
      gtk_widget_hide(m_window.get());
      return {};
    case WindowCommand::Close:
      // Through the close request, so a window that may not be closed stays.
      gtk_window_close(window);
      return {};
  }
  return {};
}

}  // namespace corvanta::platform::gtk
