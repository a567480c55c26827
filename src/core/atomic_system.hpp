// A plain per-atom container: coordinates, mask, names, elements and optional columns.
// It validates nothing; producers keep the columns consistent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvane::core {

struct AtomicSystem {
    std::vector<float> coordinates;  // flat x, y, z per atom
    std::vector<float> atom_mask;
    std::vector<std::string> atom_names;
    std::vector<std::string> elements;
    std::optional<std::vector<std::pair<size_t, size_t>>> bonds;
    std::optional<std::vector<float>> charges;
    std::optional<std::vector<float>> sigmas;
    std::optional<std::vector<float>> epsilons;
    std::optional<std::vector<float>> radii;
    std::optional<std::vector<int32_t>> residue_index;
    std::optional<std::vector<int32_t>> chain_index;
    std::optional<std::vector<std::string>> chain_ids;
};

}  // namespace kalvane::core
