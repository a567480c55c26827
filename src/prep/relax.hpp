// Hydrogen relaxation: hydrogens on single-bond rotors (a heavy atom with one
// heavy neighbour and at least one hydrogen) are turned rigidly about the rotor
// bond in fixed angular steps while that lowers the group's non-bonded energy
// (UFF Lennard-Jones plus Coulomb). Only hydrogen coordinates change. Distances
// in Angstrom, energies in kcal/mol.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvane::prep {

using Point3 = std::array<float, 3>;
using BondList = std::vector<std::pair<size_t, size_t>>;

struct RotatableGroup {
    std::vector<size_t> hydrogens;
    size_t center = 0;  // heavy atom carrying the hydrogens
    size_t anchor = 0;  // its only heavy neighbour; the rotor axis is center -> anchor
};

struct InteractionPair {
    size_t i = 0;  // moving hydrogen
    size_t j = 0;  // partner
    size_t group = 0;
    float qq = 0;   // q_i * q_j * 332.0636
    float r0 = 0;   // Angstrom
    float eps = 0;  // kcal/mol
};

struct RelaxSettings {
    std::optional<size_t> max_iterations;  // none: run until nothing improves
    float step = 0.17453292f;                // radians (10 degrees)
    float cutoff = 10.0f;                    // Angstrom
};

struct RelaxResult {
    size_t iterations = 0;
    float energy = 0.0f;
};

// UFF (x, D) of an element (case-insensitive), or nothing.
std::optional<std::pair<float, float>> get_uff_params(std::string_view element);

// `movable` (optional, one entry per atom): centres marked 0 form no group
// (conjugated groups, hydrogens that must stay where the file put them).
std::vector<RotatableGroup> find_rotatable_groups(const std::vector<std::string>& elements, size_t num_atoms,
                                                  const BondList& bonds,
                                                  const std::vector<uint8_t>* movable = nullptr);

class EnergyMinimizer {
public:
    EnergyMinimizer(std::vector<Point3> coords, const std::vector<std::string>& elements,
                    const std::vector<float>* charges, float cutoff, const BondList& bonds,
                    std::vector<int32_t> group_map, size_t num_groups,
                    const std::vector<char32_t>* alt_locs = nullptr);

    struct Selection {
        std::vector<Point3> coords;
        float total_energy = 0;
        std::vector<bool> improved;  // one per group
    };
    // Accepts the trial positions of every group whose energy drops.
    Selection select_minimum(const std::vector<Point3>& trial);

    const std::vector<InteractionPair>& pairs() const { return pairs_; }
    const std::vector<Point3>& coords() const { return coords_; }
    // Energy of the positions held now (the last accepted ones).
    float energy() const { return total_energy(pair_energies(coords_)); }

private:
    std::vector<float> pair_energies(const std::vector<Point3>& xyz) const;
    std::vector<float> group_energies(const std::vector<float>& pair_energies) const;
    float total_energy(const std::vector<float>& pair_energies) const;

    std::vector<Point3> coords_;
    std::vector<int32_t> group_map_;
    std::vector<InteractionPair> pairs_;
    std::vector<bool> counted_;
    size_t num_groups_ = 0;
    std::vector<float> cache_;
};

// Relaxes the rotatable hydrogens of `coords` in place; returns the accepted
// iterations and the final total energy (NaN for a limit of zero). With
// `alt_locs`, atoms of different alternate locations (A and B) never interact.
// A non-finite energy stops the loop with a warning (the last finite positions
// are kept); so does reaching the iteration cap.
RelaxResult relax_hydrogens(std::vector<Point3>& coords, const std::vector<std::string>& elements,
                            const std::vector<float>* charges, const BondList& bonds,
                            const RelaxSettings& settings, const std::vector<char32_t>* alt_locs = nullptr,
                            const std::vector<uint8_t>* movable = nullptr);

}  // namespace kalvane::prep
