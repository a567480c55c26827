/*
 * Assigns per-atom radii and scaling factors from the first character of each atom name, with
 * hydrogen radii also depending on which atoms they are bonded to.
 */
#include "physics/gbsa.hpp"

#include "util/error.hpp"

namespace kalvane::physics {

std::vector<float> assign_mbondi2_radii(const std::vector<std::string>& names,
                                        const std::vector<std::array<size_t, 2>>& bonds) {
    const size_t n = names.size();
    std::vector<std::vector<size_t>> bonded(n);
    // Every bond is range-checked before any radius is set, so a bad index throws with no partial
    // result; each bond is recorded in both directions.
    for (const auto& [a, b] : bonds) {
        if (a >= n || b >= n)
            throw Error("Bond index " + std::to_string(a >= n ? a : b) + " out of range for " + std::to_string(n) +
                        " atoms");
        bonded[a].push_back(b);
        bonded[b].push_back(a);
    }
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = names[i];
        if (name.empty()) {
            out[i] = 1.5f;
            continue;
        }
        // Only the first character is examined, and the match is case-sensitive, so a name
        // starting with lowercase c falls to the default 1.5.
        switch (name[0]) {
            case 'C': out[i] = 1.7f; break;
            case 'F': out[i] = 1.5f; break;
            case 'H': {
                bool on_nitrogen = false;
                // A hydrogen bonded to any atom whose name starts with N gets 1.3; duplicate bonds
                // change nothing.
                for (size_t j : bonded[i])
                    if (!names[j].empty() && names[j][0] == 'N') on_nitrogen = true;
                out[i] = on_nitrogen ? 1.3f : 1.2f;
                break;
            }
            case 'N': out[i] = 1.55f; break;
            case 'O': out[i] = 1.5f; break;
            case 'P': out[i] = 1.85f; break;
            case 'S': out[i] = 1.8f; break;
            default: out[i] = 1.5f;
        }
    }
    return out;
}

std::vector<float> assign_obc2_scaling_factors(const std::vector<std::string>& names) {
    std::vector<float> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        // 0.8 applies to empty names and to any first character not listed below.
        float f = 0.8f;
        if (!name.empty()) {
            switch (name[0]) {
                case 'C': f = 0.72f; break;
                case 'F': f = 0.88f; break;
                case 'H': f = 0.85f; break;
                case 'N': f = 0.79f; break;
                case 'O': f = 0.85f; break;
                case 'P': f = 0.86f; break;
                case 'S': f = 0.96f; break;
                default: break;
            }
        }
        out.push_back(f);
    }
    return out;
}

}  // namespace kalvane::physics
