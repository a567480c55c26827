// Import-time set-up of the hydrogen fragment library. The engine parses the
// compiled-in asset once; a malformed asset is reported as the warning
// "Failed to parse embedded fragment library: ..." and leaves an empty library,
// so the import itself never fails here.
#include "geometry/fragment_library.hpp"

namespace kalvane::py {

void init_fragment_library() { geometry::init_fragment_library(); }

}  // namespace kalvane::py
