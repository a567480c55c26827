// Component dictionary reader (the KALVANE_COMPONENTS file), then what GAFF typing
// does with the component it read: GAFF2 types and the charge network's features.
#include "fuzz_common.hpp"
#include "gaff/charge_features.hpp"
#include "prep/components_file.hpp"
#include "gaff/gaff2_typer.hpp"

namespace {

// Element symbols are mapped to atomic numbers through the paired tables. Any symbol not in the
// table becomes carbon, 6.
kalvane::gaff::ChemMolecule molecule_of(const kalvane::prep::Component& c) {
    kalvane::gaff::ChemMolecule m;
    static const char* const kSymbols[] = {"H", "C", "N", "O", "F", "P", "S", "CL", "BR", "I"};
    static const uint8_t kNumbers[] = {1, 6, 7, 8, 9, 15, 16, 17, 35, 53};
    for (const auto& a : c.atoms) {
        uint8_t z = 6;
        for (size_t k = 0; k < std::size(kSymbols); ++k)
            if (a.element == kSymbols[k]) z = kNumbers[k];
        m.atomic_numbers.push_back(z);
        m.formal_charges.push_back(a.charge);
    }
    // Only the low three bits of each bond code are read, and only orders 1 to 3 are kept. The i <
    // j test adds each pair once when it is listed from both ends, and it drops self-bonds.
    for (size_t i = 0; i < c.atoms.size(); ++i)
        for (const auto& [j, code] : c.atoms[i].bonds)
            if (i < j && (code & 7) >= 1 && (code & 7) <= 3)
                m.bonds.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j), static_cast<uint8_t>(code & 7)});
    // Each hydrogen is appended as a new neutral atom after all listed atoms. It gets a single
    // bond to its parent, and its index is the atom count before the push.
    for (const auto& h : c.hydrogens) {
        m.bonds.push_back({static_cast<uint32_t>(h.parent), static_cast<uint32_t>(m.atomic_numbers.size()), 1});
        m.atomic_numbers.push_back(1);
        m.formal_charges.push_back(0);
    }
    return m;
}

}  // namespace

// A component named LIG is read from the input file. Anything over 300 atoms is skipped, which
// keeps typing time bounded. The two inner guards let charge features still run after the typer
// refuses a molecule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("components.cif", data, size);
    fuzz::expect_clean([&] {
        auto comp = kalvane::prep::read_component(path, "LIG");
        if (!comp || comp->atoms.size() > 300) return;
        const auto mol = molecule_of(*comp);
        fuzz::expect_clean([&] { (void)kalvane::gaff::gaff2_atom_types(mol); });
        fuzz::expect_clean([&] { (void)kalvane::gaff::charge_features(mol); });
    });
    return 0;
}
