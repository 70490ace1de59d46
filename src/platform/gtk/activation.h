#pragma once

#include <gtk/gtk.h>

#include "platform/platform.h"

namespace corvanta::platform::gtk {

// Brings the shown `window` to the front with what the desktop handed over for it. On X11 the
// startup id carries the user's time of the launch, so the window manager lets the window take
// the focus, and it ends the launch's "starting" feedback (a startup-notification "remove"). On
// Wayland the compositor activates the window for the xdg-activation token (a launch's token, or
// the one a status-area host gave with a click); without the protocol the window is presented
// as before. UI thread only.
void present_with_activation(GtkWidget* window, const Activation& activation);

}  // namespace corvanta::platform::gtk
