// GAFF2 parameters for the molecules of a structure that no residue template
// matched (ligands, cofactors, buffer molecules): chemistry (elements, formal
// charges, bond orders, hydrogens) from the component dictionary by residue name,
// types from gaff2_atom_types, charges from the charge model, terms from a GAFF2
// parameter file. Each residue is parameterised as a whole molecule and its values
// replace the empty ones the force field left in the structure's parameters.
#pragma once
#include <string>
#include <vector>

#include "core/processing/residues.hpp"
#include "physics/md_params.hpp"

namespace kalvane::gaff {

// The GAFF2 file to use: $KALVANE_GAFF2_PARAMETERS, else dat/leap/parm/gaff2.dat
// under $AMBERHOME or under one of the registered prefixes, else the first
// registered candidate file that exists. Throws ParamError
// saying how to provide one when none exists.
std::string gaff2_parameter_path();

// Identifies the files GAFF typing would read now (GAFF2 parameters, the
// KALVANE_COMPONENTS dictionary): their paths, sizes and modification times.
std::string fallback_inputs_key();

// Where an installation may hold AmberTools' data (the Python environment's prefix).
void add_gaff2_search_prefix(const std::string& prefix);

// A GAFF2 file to use when neither the variable, AMBERHOME nor a prefix gives one
// (openmmforcefields' gaff-2.11.xml in the environment's site-packages).
void add_gaff2_candidate_file(const std::string& path);

// Replaces the unmatched residues' empty parameters in `params` with GAFF2 ones.
// Throws ParamError naming every residue that cannot be parameterised and why
// (unknown chemistry, missing atoms or hydrogens, covalent links, elements GAFF2
// does not cover), with what to do instead.
void parameterize_unmatched(const core::processing::ProcessedStructure& s, physics::MDParameters& params);

}  // namespace kalvane::gaff
