#include "platform/gtk/activation.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"
#endif

#include <cstring>
#include <string>

namespace corvanta::platform::gtk {

namespace {

#ifdef GDK_WINDOWING_WAYLAND

// The compositor's xdg_activation_v1 global, bound once per display on a queue of its own, so
// looking for it never dispatches the toolkit's events. Null when the compositor lacks it.
struct ActivationGlobal {
  wl_event_queue* queue = nullptr;
  xdg_activation_v1* activation = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) != 0) return;
  auto* global = static_cast<ActivationGlobal*>(data);
  global->activation = static_cast<xdg_activation_v1*>(
      wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

xdg_activation_v1* activation_global(GdkDisplay* display) {
  constexpr const char* kKey = "corvanta-xdg-activation";
  if (auto* known = static_cast<ActivationGlobal*>(g_object_get_data(G_OBJECT(display), kKey)))
    return known->activation;
  auto* global = new ActivationGlobal;
  wl_display* wayland = gdk_wayland_display_get_wl_display(display);
  global->queue = wl_display_create_queue(wayland);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wayland));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), global->queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  static const wl_registry_listener listener = {.global = on_global,
                                                .global_remove = on_global_remove};
  wl_registry_add_listener(registry, &listener, global);
  wl_display_roundtrip_queue(wayland, global->queue);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  // Kept with the display for the rest of the run; the process ends with it.
  g_object_set_data(G_OBJECT(display), kKey, global);
  return global->activation;
}

bool activate_on_wayland(GtkWidget* window, const std::string& token) {
  GdkWindow* native = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!native || !GDK_IS_WAYLAND_DISPLAY(display)) return false;
  xdg_activation_v1* activation = activation_global(display);
  wl_surface* surface = gdk_wayland_window_get_wl_surface(native);
  if (!activation || !surface) return false;
  xdg_activation_v1_activate(activation, token.c_str(), surface);
  wl_display_flush(gdk_wayland_display_get_wl_display(display));
  return true;
}

#endif

}  // namespace

void present_with_activation(GtkWidget* window, const Activation& activation) {
  GdkDisplay* display = gtk_widget_get_display(window);
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // Launchers built on older toolkits put the Wayland token in DESKTOP_STARTUP_ID.
    const std::string& token = activation.token.empty() ? activation.startup_id : activation.token;
    gtk_window_present(GTK_WINDOW(window));
    if (!token.empty()) activate_on_wayland(window, token);
    return;
  }
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display) && !activation.startup_id.empty()) {
    // On a mapped window this takes the launch's time for the focus request, presents the
    // window and sends the startup-notification "remove" for the id.
    gtk_window_set_startup_id(GTK_WINDOW(window), activation.startup_id.c_str());
  }
#endif
  (void)display;
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace corvanta::platform::gtk
