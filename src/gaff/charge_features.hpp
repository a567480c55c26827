// Input features of the charge network for a molecule given as elements, formal
// charges and Kekulé bonds (hydrogens as atoms), perceived here without any
// cheminformatics toolkit: ring membership by size, aromaticity (Hückel 4n+2 over
// single rings and fused pairs and triples, with the usual electron counts: ring
// double bond 1, pyrrole-type lone pair 2, exocyclic C=O 0), bond conjugation and
// hybridisation. The columns are those of kalvane.charges.espaloma_features, so
// charges computed from a dictionary component equal those of the same molecule
// read from SMILES.
#pragma once
#include <cstddef>
#include <vector>

#include "gaff/gaff2_typer.hpp"

namespace kalvane::gaff {

inline constexpr size_t kChargeFeatureColumns = 116;

// N x 116 row-major float32 values. Throws ParamError for an element the charge
// network was not trained on (only H, B, C, N, O, F, Si, P, S, Cl, As, Se, Br,
// Te, I are known), a bond naming a missing atom, or an order outside 1-3.
std::vector<float> charge_features(const ChemMolecule& mol);

// Partial charges (e) of the molecule from the charge network in use, summing to
// the molecule's formal charge. Throws ParamError as charge_features does.
std::vector<float> model_charges(const ChemMolecule& mol);

}  // namespace kalvane::gaff
