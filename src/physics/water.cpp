/*
 * Builds a water model from a name matched case-insensitively, with TIP3P also reached through the
 * residue names HOH, WAT and SOL. Each branch sets atoms, charges and Lennard-Jones values plus
 * three geometry numbers, which the shared tail turns into bonds, an angle and constraints.
 * Unknown names throw.
 */
#include "physics/water.hpp"

#include "util/error.hpp"

namespace kalvane::physics {

WaterModel get_water_model(std::string_view name, bool rigid) {
    // Only ASCII a-z are uppercased, so "spc/e" matches "SPC/E"; other characters stay as given.
    std::string u(name);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    WaterModel w;
    float oh = 0, hh = 0, angle = 0;
    if (u == "TIP3P" || u == "HOH" || u == "WAT" || u == "SOL") {
        w.name = "TIP3P";
        w.atoms = {"O", "H1", "H2"};
        w.charges = {{"O", -0.834f}, {"H1", 0.417f}, {"H2", 0.417f}};
        w.sigmas = {{"O", 3.15061f}, {"H1", 0.0001f}, {"H2", 0.0001f}};
        w.epsilons = {{"O", 0.1521f}, {"H1", 0.0f}, {"H2", 0.0f}};
        oh = 0.9572f, hh = 1.5139006f, angle = 1.824218f;
    } else if (u == "SPCE" || u == "SPC/E") {
        w.name = "SPCE";
        w.atoms = {"O", "H1", "H2"};
        w.charges = {{"O", -0.8476f}, {"H1", 0.4238f}, {"H2", 0.4238f}};
        w.sigmas = {{"O", 3.166f}, {"H1", 0.0001f}, {"H2", 0.0001f}};
        w.epsilons = {{"O", 0.1553f}, {"H1", 0.0f}, {"H2", 0.0f}};
        oh = 1.0f, hh = 1.632981f, angle = 1.910612f;
    } else if (u == "TIP4PEW" || u == "TIP4P-EW") {
        w.name = "TIP4PEW";
        w.atoms = {"O", "H1", "H2", "M"};
        // O carries no charge here; the M site holds the negative charge.
        w.charges = {{"O", 0.0f}, {"H1", 0.52422f}, {"H2", 0.52422f}, {"M", -1.04844f}};
        w.sigmas = {{"O", 3.16435f}, {"H1", 0.0001f}, {"H2", 0.0001f}, {"M", 0.0001f}};
        w.epsilons = {{"O", 0.16275f}, {"H1", 0.0f}, {"H2", 0.0f}, {"M", 0.0f}};
        w.has_virtual_sites = true;
        oh = 0.9572f, hh = 1.5139006f, angle = 1.824218f;
    } else {
        throw Error("Unknown water model: " + std::string(name));
    }
    // Rigid water gets zero force constants, leaving the constraints alone to hold its shape.
    const float kb = rigid ? 0.0f : 450.0f, ka = rigid ? 0.0f : 100.0f;
    w.bonds = {{"O", "H1", oh, kb}, {"O", "H2", oh, kb}};
    w.angles = {{"H1", "O", "H2", angle, ka}};
    // The H1-H2 distance hh is used only here; it fixes the angle when bonds are constrained.
    w.constraints = {{"O", "H1", oh}, {"O", "H2", oh}, {"H1", "H2", hh}};
    return w;
}

}  // namespace kalvane::physics
