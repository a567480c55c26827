// Molecular-mechanics parameters for a processed structure: residue templates
// give charges and atom types, per-type tables give Lennard-Jones and GBSA
// values, and bonds, angles, torsions, impropers, 1-4 pairs and CMAP sites are
// matched by atom class and type. Values stay in the force field's units.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/processing/residues.hpp"
#include "core/spec.hpp"
#include "forcefield/topology.hpp"
#include "forcefield/types.hpp"

namespace kalvane::physics {

struct MDParameters {
    std::vector<float> charges;
    std::vector<float> sigmas;
    std::vector<float> epsilons;
    std::vector<std::string> atom_types;  // empty where unmatched
    std::vector<std::array<size_t, 2>> bonds;
    std::vector<std::array<float, 2>> bond_params;  // (length, k)
    std::vector<std::array<size_t, 3>> angles;
    std::vector<std::array<float, 2>> angle_params;  // (angle, k)
    std::vector<std::array<size_t, 4>> dihedrals;
    std::vector<float> dihedral_params;  // max_dihedral_terms (periodicity, phase, k) triples per dihedral
    // Impropers in the order they were matched in, which their energy depends on:
    // centre third for Amber-style files (outer atoms ordered as the file's
    // `ordering` says), centre first for exact CHARMM-style ones.
    std::vector<std::array<size_t, 4>> impropers;
    std::vector<float> improper_params;  // max_improper_terms triples per improper
    // CHARMM terms. Urey-Bradley: a spring between the outer atoms i, k of an
    // angle i-j-k, (r0, k) with E = k/2 (r - r0)^2 (harmonic-bond convention,
    // twice the k the file writes). Harmonic impropers: (theta0, k) with
    // E = k (theta - theta0)^2, theta the dihedral angle of the four atoms in
    // the stored order, as the file's CustomTorsionForce defines it.
    std::vector<std::array<size_t, 2>> urey_bradleys;
    std::vector<std::array<float, 2>> urey_bradley_params;
    std::vector<std::array<size_t, 4>> harmonic_impropers;
    std::vector<std::array<float, 2>> harmonic_improper_params;
    std::vector<std::array<size_t, 2>> pairs_14;
    std::vector<forcefield::NonbondedException> nonbonded_exceptions;
    std::vector<std::array<float, 3>> exception_14_params;  // (charge_prod, sigma, epsilon)
    // C(i-1), N, CA, C, N(i+1): the neighbours found through the peptide bonds.
    std::vector<std::array<size_t, 5>> cmap_torsions;
    std::vector<size_t> cmap_indices;
    std::vector<forcefield::CMAPGrid> cmap_energy_grids;
    std::optional<std::vector<float>> gbsa_radii;
    std::optional<std::vector<float>> gbsa_scales;
    // Residues, ligands, waters and ions that no template matched, each as its label
    // ("GOL A 301"), name and atoms: what a fallback parameterisation works on.
    struct Unmatched {
        std::string label, name;
        std::vector<size_t> atoms;
    };
    std::vector<Unmatched> unmatched;
    size_t num_parameterized = 0;
    size_t num_skipped = 0;
    size_t max_dihedral_terms = 0;
    size_t max_improper_terms = 0;
};

struct ParamOptions {
    bool auto_terminal_caps = true;
    core::MissingResidueMode missing_residue_mode = core::MissingResidueMode::Fail;
};

// Throws ParamError "Missing residue template: NAME" in Fail mode when a
// polymer residue has no template. Templates are found by residue name; for
// files with CHARMM naming, PDB/Amber names (HIS, CYX, HOH, NA...) are matched
// to theirs and patches are applied at chain ends and disulfide bonds. Terms
// of the force field that the parameters cannot hold are named in one warning.
MDParameters parameterize_structure(const core::processing::ProcessedStructure& structure,
                                    const forcefield::Topology& topology, const forcefield::ForceField& ff,
                                    const ParamOptions& options);

}  // namespace kalvane::physics
