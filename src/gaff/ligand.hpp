// A small molecule parameterised with GAFF2: types from gaff2_atom_types, charges
// given by the caller (they sum to the molecule's formal charge), bonded terms and
// Lennard-Jones values from an Amber-format GAFF2 parameter file, through the same
// parameterisation as residues (one template made for the molecule). Bonded terms the
// file lacks are filled from the closest types that have them, each named in a warning.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "forcefield/types.hpp"
#include "gaff/gaff2_typer.hpp"
#include "physics/md_params.hpp"

namespace kalvane::gaff {

struct LigandResult {
    std::vector<std::string> types;
    physics::MDParameters params;
    std::vector<std::string> filled;  // "bond ca-nf from ca-ne", one per filled parameter
};

// Throws ParamError when the numbers of coordinates or charges differ from the atoms,
// or when a type has no Lennard-Jones value or a term cannot be filled.
LigandResult parameterize_ligand(const ChemMolecule& mol, const std::vector<std::array<float, 3>>& coords,
                                 const std::vector<float>& charges, const forcefield::ForceField& gaff);

// The parameter file read once per path (re-read when the file changes): Amber format
// (gaff2.dat), or OpenMM force-field XML when the name ends in ".xml" (gaff-2.11.xml).
const forcefield::ForceField& cached_amber_parm(const std::string& path);

}  // namespace kalvane::gaff
