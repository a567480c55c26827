// Atom selection of the structure pipeline (chains, HETATM and solvent flags,
// residue range) and the per-residue problem check behind error_mode.
#pragma once
#include <set>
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

// How the requested chains are matched: by author chain id, or by label chain
// id for a requested name that no author chain has (mmCIF label ids).
struct ChainSelection {
    std::set<std::string> author;
    std::set<std::string> label;
    bool active() const { return !author.empty() || !label.empty(); }
};

// Resolves every requested chain against the file (any model): author ids
// first, label ids for names no author chain has; otherwise PipelineError
// naming the missing chain and the chains the file has.
ChainSelection resolve_requested_chains(const core::RawAtomData& table, const core::OutputSpec& spec);

// Rejects option values no call can honour (an inverted residue range, a
// negative noise level, ...), before any file is read.
void check_option_values(const core::OutputSpec& spec);

// Applies the chains, the HETATM/solvent flags and residue_range to one
// processed model and regroups the residues when atoms were removed:
// polymer residues always stay; waters stay only with remove_solvent=False,
// ligands and ions only with include_hetatm=True, and remove_hetatm=True drops
// both; the chains and the residue range apply to every residue kept.
// Throws PipelineError when no polymer residue is left.
void select_atoms(ProcessedStructure& s, const core::OutputSpec& spec, const ChainSelection& chains);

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

// Grid layouts and the MPNN batch: residues of no known type without any atom a grid
// holds (a ligand written as ATOM records) are left out of every model, unless nothing
// else would be left.
void drop_rows_without_atoms(std::vector<ProcessedStructure>& models);

}  // namespace kalvane::pipeline
