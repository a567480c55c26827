// Shape and finiteness checks of coordinate arrays shared by the comparison bindings.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "py/toolkit.hpp"

namespace kalvane::py {

inline std::string shape_text(const std::vector<npy_intp>& shape) {
    std::string s = "[";
    for (size_t d = 0; d < shape.size(); ++d) {
        if (d) s += ", ";
        s += std::to_string(shape[d]);
    }
    return s + "]";
}

inline std::string value_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return std::to_string(v);
}

// First non-finite value in row-major order, if any. The common all-finite
// case is one branch-free pass over the exponent bits.
inline const float* first_non_finite(const std::vector<float>& data) {
    uint32_t bad = 0;
    const float* p = data.data();
    for (size_t i = 0; i < data.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, p + i, sizeof bits);
        bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (!bad) return nullptr;
    for (const float& v : data)
        if (!std::isfinite(v)) return &v;
    return nullptr;
}

}  // namespace kalvane::py
