// Element tests shared by the stages that read element symbols.
#pragma once
#include <string_view>

namespace kalvane::core {

// Hydrogen, deuterium included, whatever the case of the symbol ("H", "h", "D", "d").
inline bool is_hydrogen(std::string_view element) {
    return element.size() == 1 && (element[0] == 'H' || element[0] == 'h' || element[0] == 'D' || element[0] == 'd');
}

}  // namespace kalvane::core
