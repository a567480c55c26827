#include "geometry/topology.hpp"

#include <algorithm>
#include <unordered_map>

#include "geometry/cell_list.hpp"

namespace kalvane::geometry {

namespace {

// Removes the bond i-j when i and j are both bonded to some x with an obtuse
// angle i-x-j and i-j is more than 1.25 times longer than both bonds to x: the
// two are bridged by x (P-O-P, S-O-S), not bonded. In a three-membered ring
// every angle is near 60 degrees, so nothing is removed.
std::vector<Bond> drop_bridged_pairs(std::vector<Bond> bonds, const std::vector<std::array<float, 3>>& coords) {
    std::unordered_map<size_t, std::vector<size_t>> adj;
    for (auto [i, j] : bonds) {
        adj[i].push_back(j);
        adj[j].push_back(i);
    }
    auto bridged = [&](size_t i, size_t j) {
        const auto& ni = adj[i];
        const auto& nj = adj[j];
        for (size_t x : ni) {
            if (x == j || std::find(nj.begin(), nj.end(), x) == nj.end()) continue;
            const auto& c = coords[x];
            float dot = 0, di = 0, dj = 0, dij = 0;
            for (int q = 0; q < 3; ++q) {
                const float a = coords[i][q] - c[q], b = coords[j][q] - c[q], e = coords[i][q] - coords[j][q];
                dot += a * b;
                di += a * a;
                dj += b * b;
                dij += e * e;
            }
            // Obtuse at x and clearly longer than both bonds to x: an atom close
            // to another one (an alternate conformer 0.5 A away) forms no bridge.
            if (dot < 0 && dij > 1.5625f * std::max(di, dj)) return true;
        }
        return false;
    };
    std::vector<Bond> kept;
    kept.reserve(bonds.size());
    for (const auto& b : bonds)
        if (!bridged(b.first, b.second)) kept.push_back(b);
    return kept;
}

// A hydrogen forms one covalent bond: when it lies within bonding distance of
// several atoms (a water hydrogen pointing at a neighbouring water's oxygen),
// only the nearest one is kept.
std::vector<Bond> keep_nearest_for_hydrogens(std::vector<Bond> bonds, const std::vector<std::array<float, 3>>& coords,
                                             const std::vector<std::string>& elements) {
    auto is_h = [&](size_t i) {
        return i < elements.size() && elements[i].size() == 1 && (elements[i][0] == 'H' || elements[i][0] == 'h');
    };
    auto d2 = [&](size_t i, size_t j) {
        const float dx = coords[i][0] - coords[j][0], dy = coords[i][1] - coords[j][1], dz = coords[i][2] - coords[j][2];
        return (dx * dx + dy * dy) + dz * dz;
    };
    std::unordered_map<size_t, std::pair<size_t, float>> nearest;  // hydrogen -> (partner, d2)
    bool crowded = false;
    for (auto [i, j] : bonds)
        for (auto [h, o] : {std::pair{i, j}, std::pair{j, i}}) {
            if (!is_h(h)) continue;
            const float d = d2(h, o);
            auto [it, fresh] = nearest.try_emplace(h, o, d);
            if (fresh) continue;
            crowded = true;
            if (d < it->second.second || (d == it->second.second && o < it->second.first)) it->second = {o, d};
        }
    if (!crowded) return bonds;
    std::vector<Bond> kept;
    kept.reserve(bonds.size());
    for (auto [i, j] : bonds) {
        if (is_h(i) && nearest[i].first != j) continue;
        if (is_h(j) && nearest[j].first != i) continue;
        kept.emplace_back(i, j);
    }
    return kept;
}

}  // namespace

float get_covalent_radius(std::string_view element) {
    std::string u(element);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (u.size() == 1) {
        switch (u[0]) {
            case 'H': return 0.31f;
            case 'C': return 0.76f;
            case 'N': return 0.71f;
            case 'O': return 0.66f;
            case 'F': return 0.57f;
            case 'P': return 1.07f;
            case 'S': return 1.05f;
            case 'I': return 1.39f;
            default: return 1.5f;
        }
    }
    if (u == "CL") return 1.02f;
    if (u == "BR") return 1.20f;
    if (u == "FE") return 1.32f;
    if (u == "ZN") return 1.22f;
    if (u == "MG") return 1.41f;
    if (u == "CA") return 1.76f;  // calcium: the table is keyed by element, never by atom name
    return 1.5f;
}

std::vector<Bond> infer_bonds(const std::vector<std::array<float, 3>>& coords,
                              const std::vector<std::string>& elements, float tolerance,
                              const std::vector<int32_t>* groups) {
    std::vector<Bond> bonds;
    if (coords.empty()) return bonds;
    constexpr float kCutoff = 4.0f;
    const CellList cells(coords, kCutoff);
    std::vector<float> radius(coords.size(), 1.5f);
    for (size_t i = 0; i < coords.size() && i < elements.size(); ++i) radius[i] = get_covalent_radius(elements[i]);
    auto group = [&](size_t i) { return groups && i < groups->size() ? (*groups)[i] : kFreeAtom; };
    auto skipped = [&](size_t i) { return group(i) == kNoBonds; };
    std::vector<size_t> neighbours;
    for (size_t i = 0; i < coords.size(); ++i) {
        if (skipped(i)) continue;
        neighbours.clear();
        cells.query_neighbors(coords[i], coords, kCutoff, neighbours);
        const auto& a = coords[i];
        for (size_t j : neighbours) {
            if (j <= i || skipped(j)) continue;
            const int32_t gi = group(i), gj = group(j);
            if ((gi >= 0 || gj >= 0) && gi != gj) continue;
            const auto& b = coords[j];
            const float max = (radius[i] + radius[j]) * tolerance;
            const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
            const float d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 <= max * max && d2 > 0.16f) bonds.emplace_back(i, j);
        }
    }
    return drop_bridged_pairs(keep_nearest_for_hydrogens(std::move(bonds), coords, elements), coords);
}

}  // namespace kalvane::geometry
