#include "geometry/topology.hpp"

#include "geometry/cell_list.hpp"

namespace kalvane::geometry {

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
                              const std::vector<std::string>& elements, float tolerance) {
    std::vector<Bond> bonds;
    if (coords.empty()) return bonds;
    constexpr float kCutoff = 4.0f;
    const CellList cells(coords, kCutoff);
    std::vector<float> radius(coords.size(), 1.5f);
    for (size_t i = 0; i < coords.size() && i < elements.size(); ++i) radius[i] = get_covalent_radius(elements[i]);
    std::vector<size_t> neighbours;
    for (size_t i = 0; i < coords.size(); ++i) {
        neighbours.clear();
        cells.query_neighbors(coords[i], coords, kCutoff, neighbours);
        const auto& a = coords[i];
        for (size_t j : neighbours) {
            if (j <= i) continue;
            const auto& b = coords[j];
            const float max = (radius[i] + radius[j]) * tolerance;
            const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
            const float d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 <= max * max && d2 > 0.16f) bonds.emplace_back(i, j);
        }
    }
    return bonds;
}

}  // namespace kalvane::geometry
