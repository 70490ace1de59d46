#pragma once

#include "base/error.h"
#include "platform/platform.h"

namespace corvanta::platform {

// Connects `platform` to the window system. Called once by the entry, after the services have
// come up (so that a second launch hands over without a display and without the toolkit's
// start-up cost) and before the loop, which creates every window, tray and dialog. Fails when
// no display can be opened. Defined by the backend the executable links, like
// create_platform(); a platform of another backend needs nothing.
Result<void> open_window_system(Platform& platform);

}  // namespace corvanta::platform
