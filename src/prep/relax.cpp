/*
 * Turns the hydrogens of single-bond rotors about their rotor bonds to lower non-bonded energy,
 * always moving whole groups and never heavy atoms. find_rotatable_groups picks the groups, and
 * relax_hydrogens maps each hydrogen to its group and builds one EnergyMinimizer. The minimizer
 * holds the current coordinates, a fixed pair list built once from the starting positions, and a
 * cache of per-group energies. Each round relax_hydrogens proposes one rotation per group, and
 * select_minimum keeps only the groups whose energy drops. The loop stops when the total rises,
 * when two rounds in a row improve nothing, when the energy is not finite, or at the iteration
 * limit.
 */
#include "prep/relax.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "geometry/cell_list.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace kalvane::prep {

namespace {
constexpr const char* kLog = "kalvane::prep::relax";
// Coulomb constant in kcal·Å/(mol·e²), so qq / d comes out in kcal/mol with charges in elementary
// units.
constexpr float kCoulomb = 332.0636f;
// Guard against two groups that keep trading improvements without end.
constexpr size_t kUnlimitedCap = 10000;

using util::upper;

// Compares the exact string, so callers pass it through upper() first.
bool is_polar(const std::string& e) { return e == "N" || e == "O" || e == "F" || e == "S" || e == "CL"; }

// 12-6 Lennard-Jones 4·eps·(s¹² − s⁶) with s = r0/d plus qq/d. At d = r0 the LJ part is 0, and its
// minimum of −eps lies at 2^(1/6)·r0. With coincident atoms the 1e-7 clamp makes s¹² overflow
// float to infinity, which relax_hydrogens catches with isfinite.
float pair_energy(const InteractionPair& p, const Point3& a, const Point3& b) {
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    float s = p.r0 / std::max(d, 1e-7f);
    float s2 = s * s, s6 = s2 * s2 * s2;
    float e = 4.0f * p.eps * (s6 * s6 - s6);
    if (std::abs(p.qq) > 1e-10f) e += p.qq / std::max(d, 0.1f);
    return e;
}

// Rotation of p about the axis through c with unit direction u.
Point3 rotate(const Point3& p, const Point3& c, const Point3& u, float cs, float sn) {
    float v[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    float cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    float dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    Point3 out;
    // Rodrigues' formula v·cos + (u×v)·sin + u(u·v)(1−cos), shifted back by c; u must have unit
    // length.
    for (int k = 0; k < 3; ++k) out[k] = c[k] + v[k] * cs + cross[k] * sn + u[k] * dot * (1 - cs);
    return out;
}
}  // namespace

std::optional<std::pair<float, float>> get_uff_params(std::string_view element) {
    static constexpr struct { std::string_view e; float x, d; } kTable[] = {
        {"H", 2.886f, 0.044f},  {"HE", 2.362f, 0.056f}, {"LI", 2.451f, 0.025f}, {"BE", 2.745f, 0.085f},
        {"B", 4.083f, 0.18f},   {"C", 3.851f, 0.105f},  {"N", 3.66f, 0.069f},   {"O", 3.5f, 0.06f},
        {"F", 3.364f, 0.05f},   {"NE", 3.243f, 0.042f}, {"NA", 2.983f, 0.03f},  {"MG", 3.021f, 0.111f},
        {"AL", 4.499f, 0.505f}, {"SI", 4.295f, 0.402f}, {"P", 4.147f, 0.305f},  {"S", 4.035f, 0.274f},
        {"CL", 3.947f, 0.227f}, {"AR", 3.868f, 0.185f}, {"K", 3.812f, 0.035f},  {"CA", 3.399f, 0.238f},
        {"FE", 2.912f, 0.013f}, {"ZN", 2.763f, 0.124f}, {"BR", 4.189f, 0.251f}, {"I", 4.5f, 0.339f},
    };
    // Upper-casing makes "Cl", "cl" and "CL" all match the CL row.
    std::string up = upper(element);
    for (const auto& row : kTable)
        if (row.e == up) return std::pair{row.x, row.d};
    // The constructor drops atoms without parameters from every pair, whether as the moving
    // hydrogen or as the partner.
    return std::nullopt;
}

std::vector<RotatableGroup> find_rotatable_groups(const std::vector<std::string>& elements, size_t n,
                                                  const BondList& bonds, const std::vector<uint8_t>* movable) {
    std::vector<std::vector<size_t>> adj(n);
    for (auto [a, b] : bonds) {
        // Bonds that name an atom at or beyond n are ignored.
        if (a >= n || b >= n) continue;
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    std::vector<bool> hydrogen(n);
    // Atoms beyond elements.size() stay false, so they count as heavy neighbours.
    for (size_t i = 0; i < n && i < elements.size(); ++i) hydrogen[i] = upper(elements[i]) == "H";
    std::vector<RotatableGroup> groups;
    for (size_t c = 0; c < n && c < elements.size(); ++c) {
        if (hydrogen[c]) continue;
        // When movable is shorter than n, centres past its end count as movable.
        if (movable && c < movable->size() && !(*movable)[c]) continue;
        RotatableGroup g;
        g.center = c;
        size_t heavy = 0;
        for (size_t b : adj[c]) {
            if (hydrogen[b]) {
                g.hydrogens.push_back(b);
            } else if (++heavy == 1) {
                g.anchor = b;
            }
        }
        // A methyl carbon with one C and three H qualifies, as does a hydroxyl O bonded to C and
        // H. A chain CH2 with two heavy neighbours does not, and neither does water, which has no
        // heavy neighbour.
        if (heavy == 1 && !g.hydrogens.empty()) groups.push_back(std::move(g));
    }
    return groups;
}

EnergyMinimizer::EnergyMinimizer(std::vector<Point3> coords, const std::vector<std::string>& elements,
                                 const std::vector<float>* charges, float cutoff, const BondList& bonds,
                                 std::vector<int32_t> group_map, size_t num_groups,
                                 const std::vector<char32_t>* alt_locs)
    : coords_(std::move(coords)), group_map_(std::move(group_map)), num_groups_(num_groups) {
    // group_map must have one entry per coordinate; missing or short charges leave the remaining
    // atoms at zero charge.
    size_t n = coords_.size();
    std::vector<float> q(n, 0.0f);
    if (charges)
        for (size_t i = 0; i < n && i < charges->size(); ++i) q[i] = (*charges)[i];
    std::vector<std::optional<std::pair<float, float>>> uff(n);
    std::vector<bool> polar(n);
    for (size_t i = 0; i < n && i < elements.size(); ++i) {
        uff[i] = get_uff_params(elements[i]);
        polar[i] = is_polar(upper(elements[i]));
    }
    std::vector<std::vector<size_t>> adj(n);
    for (auto [a, b] : bonds) {
        if (a >= n || b >= n) continue;
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    float cut2 = cutoff * cutoff;
    // Candidates through a cell list (cells as large as the cut-off), visited in
    // index order so the pair list is the same as a scan over all atoms.
    std::optional<geometry::CellList> cells;
    // Without a cell list the candidate list stays empty, so there are no pairs and every energy
    // is 0.
    if (n > 0 && cutoff > 0) cells.emplace(coords_, cutoff);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < n; ++i) {
        // Only grouped hydrogens with UFF parameters act as the moving atom i.
        if (group_map_[i] < 0 || !uff[i]) continue;
        // This is a hydrogen on N, O, F, S or Cl, for example O-H. It gets a shortened contact
        // distance to polar partners.
        bool polar_bonded = std::any_of(adj[i].begin(), adj[i].end(), [&](size_t b) { return polar[b]; });
        auto [xi, di] = *uff[i];
        candidates.clear();
        // The slightly larger radius keeps rounding at the boundary from dropping a pair before
        // the exact test against cut2 below.
        if (cells) cells->query_neighbors(coords_[i], coords_, cutoff * 1.0001f, candidates);
        std::sort(candidates.begin(), candidates.end());
        for (size_t j : candidates) {
            // Members of one group turn rigidly together, so their mutual distances never change
            // and are skipped.
            if (j == i || group_map_[j] == group_map_[i] || !uff[j]) continue;
            if (alt_locs && i < alt_locs->size() && j < alt_locs->size()) {
                char32_t x = (*alt_locs)[i], y = (*alt_locs)[j];
                // A blank alternate location interacts with every conformer.
                if (x != U' ' && y != U' ' && x != y) continue;  // different conformers
            }
            // Only directly bonded pairs are excluded, so a hydrogen still interacts with its
            // rotor's anchor atom.
            if (std::find(adj[i].begin(), adj[i].end(), j) != adj[i].end()) continue;
            float dx = coords_[i][0] - coords_[j][0], dy = coords_[i][1] - coords_[j][1],
                  dz = coords_[i][2] - coords_[j][2];
            if (dx * dx + dy * dy + dz * dz > cut2) continue;
            auto [xj, dj] = *uff[j];
            InteractionPair p;
            p.i = i;
            p.j = j;
            p.group = static_cast<size_t>(group_map_[i]);
            p.qq = q[i] * kCoulomb * q[j];
            p.r0 = (xi + xj) / 2.0f;
            // For example, H (2.886) with O (3.5) gives r0 = 3.193, shortened to about 2.522 for a
            // hydroxyl hydrogen.
            if (polar[j] && polar_bonded) p.r0 *= 0.79f;
            // Geometric mean of the two well depths.
            p.eps = std::sqrt(di * dj);
            pairs_.push_back(p);
            // A pair of two moving hydrogens is stored twice, as (i, j) and (j, i). Both copies
            // feed their own group's energy, but only the i < j copy enters the total. A pair with
            // a fixed partner is stored once and always counted.
            counted_.push_back(i < j || group_map_[j] < 0);
        }
    }
}

std::vector<float> EnergyMinimizer::pair_energies(const std::vector<Point3>& xyz) const {
    // Pair terms are independent: computed in chunks on the worker pool, summed
    // afterwards in pair order so the totals do not depend on the thread count.
    constexpr size_t kChunk = 8192;
    std::vector<float> e(pairs_.size());
    auto run = [&](size_t c) {
        size_t end = std::min(pairs_.size(), (c + 1) * kChunk);
        for (size_t k = c * kChunk; k < end; ++k) e[k] = pair_energy(pairs_[k], xyz[pairs_[k].i], xyz[pairs_[k].j]);
    };
    // For example, 20000 pairs give 3 chunks of 8192, 8192 and 3616; a single chunk runs on the
    // calling thread.
    size_t chunks = (pairs_.size() + kChunk - 1) / kChunk;
    if (chunks <= 1) {
        if (chunks == 1) run(0);
    } else {
        util::parallel_for(chunks, run);
    }
    return e;
}

std::vector<float> EnergyMinimizer::group_energies(const std::vector<float>& pair_e) const {
    std::vector<float> g(num_groups_, 0.0f);
    // Each pair adds to the group of its hydrogen i, so a contact between two groups counts in
    // both.
    for (size_t k = 0; k < pairs_.size(); ++k) g[pairs_[k].group] += pair_e[k];
    return g;
}

float EnergyMinimizer::total_energy(const std::vector<float>& pair_e) const {
    float total = 0;
    for (size_t k = 0; k < pairs_.size(); ++k)
        if (counted_[k]) total += pair_e[k];
    return total;
}

EnergyMinimizer::Selection EnergyMinimizer::select_minimum(const std::vector<Point3>& trial) {
    // On the first call the cache is filled from the starting coordinates.
    if (cache_.empty()) cache_ = group_energies(pair_energies(coords_));
    std::vector<float> trial_e = group_energies(pair_energies(trial));
    Selection out;
    out.improved.resize(num_groups_);
    // The test is strict, so an equal energy is rejected; a group with no pairs never improves.
    for (size_t g = 0; g < num_groups_; ++g) out.improved[g] = cache_[g] > trial_e[g];
    for (size_t a = 0; a < coords_.size(); ++a) {
        int32_t g = group_map_[a];
        // Each group's trial energy was measured with every other group also in its trial
        // position, even if those neighbours end up rejected.
        if (g >= 0 && out.improved[static_cast<size_t>(g)]) coords_[a] = trial[a];
    }
    // The energies are recomputed for the mix actually kept, so the cache and the total match
    // coords_.
    std::vector<float> current = pair_energies(coords_);
    cache_ = group_energies(current);
    out.total_energy = total_energy(current);
    out.coords = coords_;
    return out;
}

RelaxResult relax_hydrogens(std::vector<Point3>& coords, const std::vector<std::string>& elements,
                            const std::vector<float>* charges, const BondList& bonds,
                            const RelaxSettings& settings, const std::vector<char32_t>* alt_locs,
                            const std::vector<uint8_t>* movable) {
    size_t n = coords.size();
    auto groups = find_rotatable_groups(elements, n, bonds, movable);
    LOG_DEBUG(kLog, "relax_hydrogens: found ", groups.size(), " rotatable groups");
    std::vector<int32_t> group_map(n, -1);
    // Atoms that are not hydrogens of a group keep -1 and never move.
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t h : groups[g].hydrogens) group_map[h] = static_cast<int32_t>(g);
    EnergyMinimizer minimizer(coords, elements, charges, settings.cutoff, bonds, group_map, groups.size(), alt_locs);
    // The energy reported is always that of the positions returned: the
    // starting ones until a step is accepted.
    RelaxResult result;
    result.energy = minimizer.energy();
    // result.energy already holds the starting energy.
    if (groups.empty() || (settings.max_iterations && *settings.max_iterations == 0)) return result;
    // Each group keeps its own signed step, starting from settings.step, which defaults to 10
    // degrees.
    std::vector<float> step(groups.size(), settings.step);
    size_t limit = settings.max_iterations.value_or(kUnlimitedCap);

    std::optional<float> previous;
    bool previous_improved = true;
    while (true) {
        std::vector<Point3> trial = coords;
        for (size_t g = 0; g < groups.size(); ++g) {
            const auto& grp = groups[g];
            const Point3& c = coords[grp.center];
            // Turning about the centre→anchor axis keeps the centre-H bond length and the
            // anchor-centre-H angle.
            Point3 u = {coords[grp.anchor][0] - c[0], coords[grp.anchor][1] - c[1], coords[grp.anchor][2] - c[2]};
            float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            // When the centre sits on its anchor the axis has no direction, so the group keeps its
            // trial positions equal to its current ones.
            if (len < 1e-10f) continue;
            for (float& x : u) x /= len;
            float cs = std::cos(step[g]), sn = std::sin(step[g]);
            for (size_t h : grp.hydrogens) trial[h] = rotate(coords[h], c, u, cs, sn);
        }
        auto sel = minimizer.select_minimum(trial);
        if (!std::isfinite(sel.total_energy)) {
            LOG_WARN(kLog, "Hydrogen relaxation stopped after ", result.iterations,
                     " iterations: the energy is not finite (overlapping atoms?); keeping the last finite positions");
            break;
        }
        bool any = false;
        for (size_t g = 0; g < groups.size(); ++g) {
            if (sel.improved[g]) any = true;
            else step[g] = -step[g];
        }
        // The first round never stops here. Breaking discards this round from coords, so coords
        // and result.energy both stay at the previous round. For example, two rounds in a row with
        // no group improved stop after one counted iteration.
        if ((previous && sel.total_energy > *previous) || (!any && !previous_improved)) break;
        coords = std::move(sel.coords);
        result.energy = sel.total_energy;
        ++result.iterations;
        previous = sel.total_energy;
        previous_improved = any;
        if (result.iterations >= limit) {
            // Only the built-in cap warns; an explicit max_iterations stops silently.
            if (!settings.max_iterations)
                LOG_WARN(kLog, "Hydrogen relaxation stopped at its limit of ", limit,
                         " iterations before converging (energy ", result.energy, ")");
            break;
        }
    }
    return result;
}

}  // namespace kalvane::prep
