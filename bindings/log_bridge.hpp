// Forwards native log records to Python's logging package.
#pragma once

namespace kalvane::py {
// Installs the bridge as the native log sink; false if one is already installed.
bool install_log_bridge();
}
