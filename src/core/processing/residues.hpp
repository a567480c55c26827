// Residue processing: groups an atom table into residues keyed by (chain,
// residue number, insertion code), classifies each group as polymer residue,
// ligand, water or monatomic ion, numbers the polymer chains and extracts the
// per-residue backbone blocks.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/atom_table.hpp"
#include "util/error.hpp"

namespace kalvane::core::processing {

struct ResidueId {
    std::string chain_id;
    int32_t res_id = 0;
    char32_t insertion_code = U' ';
    bool operator==(const ResidueId&) const = default;
    bool operator<(const ResidueId& o) const {
        if (int c = chain_id.compare(o.chain_id)) return c < 0;
        if (res_id != o.res_id) return res_id < o.res_id;
        return insertion_code < o.insertion_code;
    }
};

struct ResidueInfo {
    std::string res_name;  // as read (or as renamed by protonation), not the alias
    std::string chain_id;
    int32_t res_id = 0;
    char32_t insertion_code = U' ';
    uint32_t restype = 20;
    size_t atom_start = 0;
    size_t atom_count = 0;
};

struct LigandInfo {
    std::string res_name;
    std::vector<size_t> atom_indices;
    std::string chain_id;
    int32_t res_id = 0;
};

enum AtomKind : uint8_t { kPolymer = 0, kLigand = 1, kWater = 2, kIon = 3 };

using Vec3 = std::array<float, 3>;

struct ProcessedStructure {
    RawAtomData raw;
    std::vector<ResidueInfo> residues;
    std::vector<LigandInfo> ligands;
    std::vector<size_t> solvent_atoms;
    std::vector<size_t> ion_atoms;
    std::vector<uint8_t> atom_kinds;
    std::map<std::string, uint32_t> chain_index;  // polymer chains, byte-wise order
    size_t num_residues = 0;
    size_t num_chains = 0;

    // Index of a chain in chain_index, 0 when absent.
    int32_t chain_index_of(const std::string& chain_id) const;

    std::vector<Vec3> extract_ca_coords() const;
    std::vector<Vec3> extract_all_coords() const;
    // Five points per residue: N, CA, C, then CB, O (or O, CB when o_before_cb);
    // absent atoms are NaN. Flat: 15 floats per residue.
    std::vector<float> extract_backbone_coords(bool o_before_cb) const;
    std::vector<float> extract_backbone_charges(bool o_before_cb) const;  // default 0.0
    std::vector<float> extract_backbone_sigmas(bool o_before_cb) const;   // default 3.5
    std::vector<float> extract_backbone_epsilons(bool o_before_cb) const; // default 0.1
};

// Throws Error("No atoms in structure") for an empty table.
ProcessedStructure from_raw(RawAtomData raw);
ProcessedStructure from_raw_with_config(RawAtomData raw, size_t max_foreign, bool trust_aliases);
// Stable re-sort of the atoms by (chain, residue number), then from_raw.
ProcessedStructure rebuild_topology(const RawAtomData& raw);

// Backbone slot (0-4) of an atom name, or -1.
int backbone_slot(std::string_view atom_name, bool o_before_cb);

}  // namespace kalvane::core::processing
