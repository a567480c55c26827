// Parameter sets of three rigid water models (TIP3P, SPC/E, TIP4P-Ew) in Å,
// kcal/mol and radians.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kalvane::physics {

struct WaterModel {
    std::string name;
    std::vector<std::string> atoms;
    std::map<std::string, float> charges;
    std::map<std::string, float> sigmas;
    std::map<std::string, float> epsilons;
    std::vector<std::tuple<std::string, std::string, float, float>> bonds;  // a, b, length, k
    std::vector<std::tuple<std::string, std::string, std::string, float, float>> angles;  // a, centre, b, angle, k
    std::vector<std::tuple<std::string, std::string, float>> constraints;  // a, b, distance
    bool has_virtual_sites = false;
};

// Case-insensitive: "TIP3P"/"HOH"/"WAT"/"SOL", "SPCE"/"SPC/E", "TIP4PEW"/"TIP4P-EW".
// With `rigid`, bonds and angles keep their geometry but get force constant 0.
// Throws Error "Unknown water model: NAME" otherwise.
WaterModel get_water_model(std::string_view name, bool rigid);

}  // namespace kalvane::physics
