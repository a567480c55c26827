/*
 * Creates a ForceField and looks up its entries by name: atom types and residue templates go
 * through index maps that build_indices fills from the vectors, while patches are found by a
 * backward scan of the list.
 */
#include "forcefield/types.hpp"

namespace kalvane::forcefield {

ForceField ForceField::make(std::string name) {
    ForceField ff;
    ff.name = std::move(name);
    return ff;
}

// Clears both maps first, so calling it again after the vectors change leaves no stale positions.
void ForceField::build_indices() {
    atom_type_index.clear();
    residue_index.clear();
    for (size_t i = 0; i < atom_types.size(); ++i) atom_type_index[atom_types[i].name] = i;
    for (size_t i = 0; i < residue_templates.size(); ++i) residue_index[residue_templates[i].name] = i;
}

// Returns a pointer into atom_types, usable only while that vector is not resized; on a fresh
// ForceField before build_indices the map is empty and every lookup gives nullptr.
const AtomType* ForceField::get_atom_type(const std::string& name) const {
    auto it = atom_type_index.find(name);
    return it == atom_type_index.end() ? nullptr : &atom_types[it->second];
}

const ResidueTemplate* ForceField::get_residue(const std::string& name) const {
    auto it = residue_index.find(name);
    return it == residue_index.end() ? nullptr : &residue_templates[it->second];
}

const ResiduePatch* ForceField::get_patch(const std::string& name) const {
    // The later of two patches with one name wins, as for templates.
    for (auto it = patches.rbegin(); it != patches.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

}  // namespace kalvane::forcefield
