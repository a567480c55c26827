// Hydrogen fragment library: ideal local geometries keyed by a heavy atom's
// element, formal charge, a small signed code and the orders of its bonds to
// heavy atoms. Each fragment holds three reference points and the hydrogens,
// relative to the central atom. The compiled-in "FRAG" asset is parsed once per
// process into a read-only table.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvane::geometry {

using FVec3 = std::array<float, 3>;
using Mat3 = std::array<std::array<float, 3>, 3>;

struct FragmentKey {
    std::string element;         // upper case
    std::vector<uint8_t> bonds;  // bond-order codes, ascending
    int8_t charge = 0;
    int8_t code = 0;
    bool operator==(const FragmentKey&) const = default;
};

struct FragmentKeyHash {
    size_t operator()(const FragmentKey& k) const noexcept;
};

struct Fragment {
    std::array<FVec3, 3> reference{};
    std::vector<FVec3> hydrogens;
};

class FragmentLibrary {
public:
    FragmentLibrary() = default;
    static FragmentLibrary make_empty() { return {}; }
    // Parses the binary format; throws Error with the reason on malformed input.
    static FragmentLibrary from_binary(std::span<const unsigned char> data);

    const Fragment* get(const FragmentKey& key) const;
    size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }

private:
    std::unordered_map<FragmentKey, Fragment, FragmentKeyHash> table_;
};

// Optimal proper rotation R (det +1) with R * f_k ~ t_k for the three vector
// pairs, without centring (both sets are relative to the central atom).
Mat3 kabsch_rotation(const std::array<FVec3, 3>& real, const std::array<FVec3, 3>& fragment);

// Hydrogen positions for a centre: the fragment of (element, orders, charge,
// code) rotated onto the real reference points and moved to `center`.
// Nothing when the key is unknown; an empty list for a fragment without hydrogens.
std::optional<std::vector<FVec3>> calculate_hydrogen_positions(const FragmentLibrary& library,
                                                               std::string_view element, int8_t charge,
                                                               int8_t code, std::vector<uint8_t> bond_orders,
                                                               const FVec3& center,
                                                               const std::array<FVec3, 3>& reference);

// Parses the compiled-in asset once per process (thread-safe). On failure the
// warning "Failed to parse embedded fragment library: ..." is logged and an
// empty library is installed.
void init_fragment_library();
// The process-wide library when initialised, else nullptr.
const FragmentLibrary* fragment_library_if_initialized();
// The process-wide library, or (with a warning) a shared empty one when the
// library has not been initialised.
const FragmentLibrary& fragment_library_or_empty();

}  // namespace kalvane::geometry
