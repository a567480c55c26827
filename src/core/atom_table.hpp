// The column-oriented atom table every structure reader produces, the record a
// reader appends, and model selection on a table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvane::core {

struct AtomRecord {
    std::string atom_name;
    std::string res_name;
    std::string chain_id;
    std::string element;
    std::optional<float> charge;
    std::optional<float> radius;
    char32_t alt_loc = U' ';
    char32_t insertion_code = U' ';
    int32_t serial = 0;
    int32_t res_id = 0;
    float x = 0, y = 0, z = 0;
    float occupancy = 1.0f;
    float b_factor = 0.0f;
    bool is_hetatm = false;
    // Author chain and residue number, from readers whose label ids differ from
    // the author's (mmCIF); absent elsewhere.
    std::optional<std::string> auth_chain_id;
    std::optional<int32_t> auth_res_id;
};

struct RawAtomData {
    std::vector<float> coords;  // x, y, z per atom
    std::vector<std::string> atom_names;
    std::vector<std::string> elements;
    std::vector<int32_t> serials;
    std::vector<char32_t> alt_locs;
    std::vector<std::string> res_names;
    std::vector<int32_t> res_ids;
    std::vector<char32_t> insertion_codes;
    std::vector<std::string> chain_ids;
    std::vector<float> b_factors;
    std::vector<float> occupancy;
    std::vector<bool> is_hetatm;
    std::optional<std::vector<float>> charges;
    std::optional<std::vector<float>> radii;
    std::optional<std::vector<float>> sigmas;
    std::optional<std::vector<float>> epsilons;
    // Author chain ids and residue numbers (mmCIF); when present, one per atom.
    std::optional<std::vector<std::string>> auth_chain_ids;
    std::optional<std::vector<int32_t>> auth_res_ids;
    size_t num_atoms = 0;

    // The chain id authors use for atom i: the author column when present, else chain_ids.
    const std::string& author_chain(size_t i) const {
        return auth_chain_ids && i < auth_chain_ids->size() ? (*auth_chain_ids)[i] : chain_ids[i];
    }

    void reserve(size_t n);
};

using ModelNumbers = std::vector<uint32_t>;

// A table with the model number of each atom, as the model-aware readers return it.
struct ParsedStructure {
    RawAtomData atoms;
    ModelNumbers models;
};

void add_atom(RawAtomData& table, AtomRecord&& record);

// Atoms whose model number is in `wanted`, in table order. A model list whose
// length differs from the table means "no model information": all atoms are kept.
RawAtomData filter_models(const RawAtomData& table, const ModelNumbers& model_numbers,
                          const std::vector<uint32_t>& wanted);

// The rows i with keep[i] != 0, in table order (every column, optional ones included).
RawAtomData select_rows(const RawAtomData& table, const std::vector<uint8_t>& keep);

// One table per distinct model number, in order of first appearance.
std::vector<RawAtomData> split_by_model(const RawAtomData& table, const ModelNumbers& model_numbers);

// Keeps one conformer per residue (chain, number, insertion code): atoms without
// an alternate-location indicator stay, and of the indicated ones only those of
// the indicator with the highest summed occupancy in that residue (the first
// listed on a tie, within 1e-3). Returns the number of atoms removed.
size_t keep_one_conformer(RawAtomData& table);

// Number of residues that hold atoms of more than one alternate location.
size_t count_multi_conformer_residues(const RawAtomData& table);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);
// First code point of a non-empty UTF-8 string (U+FFFD when it starts with an invalid sequence).
char32_t first_code_point(std::string_view s);

}  // namespace kalvane::core
