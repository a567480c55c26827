// Component chemistry for hydrogen placement: for each known component (amino
// acids, nucleotides, water, common ligands) its heavy atoms with formal charges,
// the orders of the bonds between them, and its hydrogens with the heavy atom
// that carries each. Decoded once per process from the compiled-in "HTPL" asset
// (tools/gen_components.py); read-only afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvane::prep {

struct ComponentAtom {
    std::string name;
    std::string element;  // upper case
    int8_t charge = 0;
    std::array<float, 3> ideal{};  // Angstrom, component frame
    std::vector<size_t> hydrogens;  // indices into Component::hydrogens, dictionary order
    std::vector<std::pair<size_t, uint8_t>> bonds;  // (heavy atom, order 1..3), + 8 when aromatic
};

struct ComponentHydrogen {
    std::string name;
    size_t parent = 0;
    std::array<float, 3> ideal{};
};

struct Component {
    std::string name;
    bool amino_acid = false;
    bool nucleotide = false;
    std::vector<ComponentAtom> atoms;  // heavy atoms
    std::vector<ComponentHydrogen> hydrogens;
    std::unordered_map<std::string, size_t> index;  // heavy atom name -> position

    const ComponentAtom* atom(std::string_view n) const {
        auto it = index.find(std::string(n));
        return it == index.end() ? nullptr : &atoms[it->second];
    }
};

class ComponentTable {
public:
    // Decodes the uncompressed "HTPL" bytes; throws Error on malformed input.
    static ComponentTable from_binary(std::span<const unsigned char> data);
    const Component* get(std::string_view name) const;
    size_t size() const { return table_.size(); }

private:
    std::unordered_map<std::string, Component> table_;
};

// The compiled-in table (decoded on first use, thread-safe). A damaged asset
// logs a warning once and gives an empty table.
const ComponentTable& component_table();

}  // namespace kalvane::prep
