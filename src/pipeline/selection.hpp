// Atom selection of the structure pipeline (chains, HETATM and solvent flags,
// residue range) and the per-residue problem check behind error_mode.
#pragma once
#include <string>
#include <vector>

#include "core/atom_table.hpp"
#include "core/processing/residues.hpp"
#include "core/spec.hpp"

namespace kalvane::pipeline {

using core::processing::ProcessedStructure;
using core::processing::ResidueId;

// A chain identifier as messages show it: quoted, so a blank chain reads ' '.
std::string quoted_chain(const std::string& chain_id);

// Every requested chain must occur somewhere in the file (any model); otherwise
// PipelineError naming the missing chain and the chains the file has.
void check_requested_chains(const core::RawAtomData& table, const core::OutputSpec& spec);

// Rejects option values no call can honour (an inverted residue range, a
// negative noise level, ...), before any file is read.
void check_option_values(const core::OutputSpec& spec);

// True when the HETATM/solvent flags differ from their defaults, i.e. when
// non-polymer groups are selected explicitly (see select_atoms).
bool explicit_hetero_selection(const core::OutputSpec& spec);

// Applies chains, the HETATM/solvent flags and residue_range to one processed
// model; regroups the residues when atoms were removed. `model` numbers the
// model in messages (0 = reference). Throws PipelineError when nothing is left.
void select_atoms(ProcessedStructure& s, const core::OutputSpec& spec);

// A residue that is missing atoms the layout expects, or whose type is unknown.
struct ResidueProblem {
    ResidueId residue;
    std::string res_name;
    std::string text;  // "missing expected atom CB", "unknown residue type"
};
std::string describe(const ResidueProblem& p);  // "residue ALA 10 (chain 'A'): missing expected atom CB"

std::vector<ResidueProblem> find_residue_problems(const ProcessedStructure& s, core::CoordFormat format);

// Removes the listed residues (by id) from the structure and regroups.
void drop_residues(ProcessedStructure& s, const std::vector<ResidueId>& residues);

}  // namespace kalvane::pipeline
