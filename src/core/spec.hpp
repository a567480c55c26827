// The options record of the structure pipeline and its enumerations.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kalvane::core {

// The explicit values give each enumerator a fixed uint8_t number; for example, Atom14 is 1 and
// BackboneOnly is 3.
enum class CoordFormat : uint8_t { Atom37 = 0, Atom14 = 1, Full = 2, BackboneOnly = 3 };
enum class ErrorMode : uint8_t { Warn = 0, Skip = 1, Fail = 2 };
enum class UnitSystem : uint8_t { Amber = 0, Gromacs = 1, OpenMM = 2 };
enum class HydrogenSource : uint8_t { ForceFieldFirst = 0, FragmentLibrary = 1, ForceFieldOnly = 2 };
enum class MissingResidueMode : uint8_t { SkipWarn = 0, Fail = 1, GaffFallback = 2, ClosestMatch = 3 };

// With no explicit values, General is 0 and Mpnn is 1; OutputSpec holds the target as text, which
// output_format_target_from_str turns into this type.
enum class OutputFormatTarget : uint8_t { General, Mpnn };

KALVANE_DEFINE_ERROR(SpecError);

// Case-insensitive "general" or "mpnn"; otherwise SpecError
// "Invalid output_format_target: {text}. Must be 'general' or 'mpnn'".
OutputFormatTarget output_format_target_from_str(std::string_view text);

struct OutputSpec {
    CoordFormat coord_format = CoordFormat::Atom37;
    // Kept as text; case does not matter to output_format_target_from_str, which throws SpecError
    // for anything but general or mpnn.
    std::string output_format_target = "general";
    std::optional<std::vector<uint32_t>> models;
    std::optional<std::vector<std::string>> chains;
    bool remove_hetatm = false;
    bool include_hetatm = false;
    bool remove_solvent = true;
    std::optional<std::pair<int32_t, int32_t>> residue_range;
    bool add_hydrogens = false;
    HydrogenSource hydrogen_source = HydrogenSource::ForceFieldFirst;
    bool relax_hydrogens = false;
    std::optional<size_t> relax_max_iterations;
    bool infer_bonds = false;
    bool compute_rbf = false;
    size_t rbf_num_neighbors = 30;
    bool compute_electrostatics = false;
    std::optional<float> electrostatics_noise;
    bool compute_vdw = false;
    bool parameterize_md = false;
    std::optional<std::string> force_field;
    bool auto_terminal_caps = true;
    MissingResidueMode missing_residue_mode = MissingResidueMode::Fail;
    // Optional, but holds 7.0 by default, so a record without a pH has to clear it explicitly.
    std::optional<float> ph = 7.0f;
    bool include_b_factors = false;
    bool include_occupancy = false;
    ErrorMode error_mode = ErrorMode::Warn;
    bool enable_caching = false;
    UnitSystem unit_system = UnitSystem::Amber;

    // The defaulted comparison checks every field in declaration order, optionals included, so two
    // records are equal only when all 28 fields match.
    bool operator==(const OutputSpec&) const = default;
};

}  // namespace kalvane::core
