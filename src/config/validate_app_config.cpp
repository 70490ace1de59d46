#include "config/app_config.h"
namespace corvanta {
// TEMPORARY stub.
Result<void> validate_app_config(const AppConfig&) { return {}; }
}
