/*
 * Builds and reshapes the column-per-field atom table that the readers fill. Readers append one
 * AtomRecord at a time through add_atom. add_atom grows every mandatory column by one row and
 * creates an optional column (charges, radii, author ids) the first time a record carries it.
 * filter_models, select_rows and split_by_model copy chosen rows into a new table through one row
 * copier, so the mandatory columns stay aligned. keep_one_conformer picks one alternate location
 * per residue by summed occupancy, then rebuilds the table with select_rows. Two small helpers
 * convert between char32_t code points and UTF-8.
 */
#include "core/atom_table.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace kalvane::core {

// Reserves only the mandatory columns for n atoms, with coords holding 3 floats per atom. Optional
// columns are left alone because they may never be created.
void RawAtomData::reserve(size_t n) {
    coords.reserve(3 * n);
    atom_names.reserve(n);
    elements.reserve(n);
    serials.reserve(n);
    alt_locs.reserve(n);
    res_names.reserve(n);
    res_ids.reserve(n);
    insertion_codes.reserve(n);
    chain_ids.reserve(n);
    b_factors.reserve(n);
    occupancy.reserve(n);
    is_hetatm.reserve(n);
}

// Appends one record, moving its strings into the table. Charge and radius columns are created on
// the first record that has a value, and from then on receive only the values that are present.
void add_atom(RawAtomData& t, AtomRecord&& r) {
    t.coords.push_back(r.x);
    t.coords.push_back(r.y);
    t.coords.push_back(r.z);
    t.atom_names.push_back(std::move(r.atom_name));
    t.elements.push_back(std::move(r.element));
    t.serials.push_back(r.serial);
    t.alt_locs.push_back(r.alt_loc);
    t.res_names.push_back(std::move(r.res_name));
    t.res_ids.push_back(r.res_id);
    t.insertion_codes.push_back(r.insertion_code);
    t.chain_ids.push_back(std::move(r.chain_id));
    t.b_factors.push_back(r.b_factor);
    t.occupancy.push_back(r.occupancy);
    t.is_hetatm.push_back(r.is_hetatm);
    if (r.charge) {
        if (!t.charges) {
            t.charges.emplace();
            // num_atoms has not been incremented yet, so num_atoms + 1 counts this record as well.
            t.charges->reserve(t.num_atoms + 1);
        }
        t.charges->push_back(*r.charge);
    }
    if (r.radius) {
        if (!t.radii) {
            t.radii.emplace();
            t.radii->reserve(t.num_atoms + 1);
        }
        t.radii->push_back(*r.radius);
    }
    // Author ids: a record without them (an added hydrogen) takes its label ids;
    // a first record with them over a table without fills the earlier rows the same way.
    if (r.auth_chain_id || t.auth_chain_ids) {
        // chain_ids already holds this record's id, so end() - 1 backfills exactly the earlier
        // rows. For example, a first author id at row 3 copies the label ids of rows 0..2 and then
        // this record supplies row 3.
        if (!t.auth_chain_ids) t.auth_chain_ids.emplace(t.chain_ids.begin(), t.chain_ids.end() - 1);
        t.auth_chain_ids->push_back(r.auth_chain_id ? std::move(*r.auth_chain_id) : t.chain_ids.back());
    }
    if (r.auth_res_id || t.auth_res_ids) {
        if (!t.auth_res_ids) t.auth_res_ids.emplace(t.res_ids.begin(), t.res_ids.end() - 1);
        t.auth_res_ids->push_back(r.auth_res_id.value_or(t.res_ids.back()));
    }
    // This is incremented last because the optional-column code above reads num_atoms as the count
    // of earlier rows.
    ++t.num_atoms;
}

namespace {
// Copies element i of an optional column when the source has that column, creating the destination
// column on first use. A column absent from the source stays absent in the copy.
void copy_optional(const std::optional<std::vector<float>>& src, std::optional<std::vector<float>>& dst,
                   size_t i) {
    if (!src) return;
    if (!dst) dst.emplace();
    dst->push_back((*src)[i]);
}

// Appends row i of s to d in every column, including its three coordinates. The selectors call it
// with increasing i, which preserves table order.
void copy_row(const RawAtomData& s, RawAtomData& d, size_t i) {
    d.coords.insert(d.coords.end(), s.coords.begin() + 3 * i, s.coords.begin() + 3 * i + 3);
    d.atom_names.push_back(s.atom_names[i]);
    d.elements.push_back(s.elements[i]);
    d.serials.push_back(s.serials[i]);
    d.alt_locs.push_back(s.alt_locs[i]);
    d.res_names.push_back(s.res_names[i]);
    d.res_ids.push_back(s.res_ids[i]);
    d.insertion_codes.push_back(s.insertion_codes[i]);
    d.chain_ids.push_back(s.chain_ids[i]);
    d.b_factors.push_back(s.b_factors[i]);
    d.occupancy.push_back(s.occupancy[i]);
    d.is_hetatm.push_back(s.is_hetatm[i]);
    copy_optional(s.charges, d.charges, i);
    copy_optional(s.radii, d.radii, i);
    copy_optional(s.sigmas, d.sigmas, i);
    copy_optional(s.epsilons, d.epsilons, i);
    if (s.auth_chain_ids) {
        if (!d.auth_chain_ids) d.auth_chain_ids.emplace();
        d.auth_chain_ids->push_back((*s.auth_chain_ids)[i]);
    }
    if (s.auth_res_ids) {
        if (!d.auth_res_ids) d.auth_res_ids.emplace();
        d.auth_res_ids->push_back((*s.auth_res_ids)[i]);
    }
    ++d.num_atoms;
}
}  // namespace

// Counts matches first so the output is reserved once, then copies the rows in a second pass; each
// row costs a linear search of wanted. An empty wanted list yields an empty table only when model
// information is present, because a length mismatch returns a full copy before that check.
RawAtomData filter_models(const RawAtomData& table, const ModelNumbers& model_numbers,
                          const std::vector<uint32_t>& wanted) {
    if (model_numbers.size() != table.num_atoms) return table;
    RawAtomData out;
    if (wanted.empty()) return out;
    size_t kept = 0;
    for (size_t i = 0; i < table.num_atoms; ++i)
        if (std::find(wanted.begin(), wanted.end(), model_numbers[i]) != wanted.end()) ++kept;
    out.reserve(kept);
    for (size_t i = 0; i < table.num_atoms; ++i)
        if (std::find(wanted.begin(), wanted.end(), model_numbers[i]) != wanted.end())
            copy_row(table, out, i);
    return out;
}

RawAtomData select_rows(const RawAtomData& table, const std::vector<uint8_t>& keep) {
    RawAtomData out;
    size_t kept = 0;
    // The shorter of num_atoms and keep.size() bounds the scan, so rows past the end of keep are
    // dropped.
    for (size_t i = 0; i < table.num_atoms && i < keep.size(); ++i) kept += keep[i] != 0;
    out.reserve(kept);
    for (size_t i = 0; i < table.num_atoms && i < keep.size(); ++i)
        if (keep[i]) copy_row(table, out, i);
    return out;
}

// Collects the distinct model numbers by linear search, then calls filter_models once per model,
// so the table is scanned once per model. For example, models [1,1,2,2,1] give a table of three
// atoms for model 1 and one of two atoms for model 2.
std::vector<RawAtomData> split_by_model(const RawAtomData& table, const ModelNumbers& model_numbers) {
    std::vector<RawAtomData> out;
    if (model_numbers.size() != table.num_atoms) {
        out.push_back(table);
        return out;
    }
    std::vector<uint32_t> distinct;
    for (uint32_t m : model_numbers)
        if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(m);
    out.reserve(distinct.size());
    for (uint32_t m : distinct) out.push_back(filter_models(table, model_numbers, {m}));
    return out;
}

namespace {
using ResidueKey = std::tuple<std::string, int32_t, char32_t>;
// One alternate-location indicator of a residue, with the occupancy of its atoms summed in double.
struct AltLocTotal {
    char32_t alt_loc;
    double occupancy;
};
// Summed occupancy of each alternate location of each residue, locations in order of first listing.
std::map<ResidueKey, std::vector<AltLocTotal>> alt_loc_totals(const RawAtomData& t) {
    std::map<ResidueKey, std::vector<AltLocTotal>> totals;
    for (size_t i = 0; i < t.num_atoms; ++i) {
        const char32_t alt = t.alt_locs[i];
        // Atoms with a blank indicator are shared by every conformer, so they do not enter any
        // total.
        if (alt == U' ') continue;
        // Residues are keyed by label chain id, number and insertion code, not by author chain id.
        auto& list = totals[ResidueKey{t.chain_ids[i], t.res_ids[i], t.insertion_codes[i]}];
        auto it = std::find_if(list.begin(), list.end(), [&](const AltLocTotal& a) { return a.alt_loc == alt; });
        if (it == list.end()) list.push_back({alt, t.occupancy[i]});
        else it->occupancy += t.occupancy[i];
    }
    return totals;
}
// True when any atom carries a non-blank indicator. It lets callers skip building the totals map
// for files without alternate locations.
bool has_alt_locs(const RawAtomData& t) {
    return std::any_of(t.alt_locs.begin(), t.alt_locs.end(), [](char32_t c) { return c != U' '; });
}
}  // namespace

size_t keep_one_conformer(RawAtomData& table) {
    if (!has_alt_locs(table)) return 0;
    std::map<ResidueKey, char32_t> chosen;
    for (const auto& [key, list] : alt_loc_totals(table)) {
        const AltLocTotal* best = &list.front();
        for (const auto& a : list)
            if (a.occupancy > best->occupancy + 1e-3) best = &a;
        chosen.emplace(key, best->alt_loc);
    }
    std::vector<uint8_t> keep(table.num_atoms, 1);
    size_t removed = 0;
    for (size_t i = 0; i < table.num_atoms; ++i) {
        if (table.alt_locs[i] == U' ') continue;
        // at() cannot miss, because every atom with a non-blank indicator added its residue key in
        // alt_loc_totals.
        const char32_t want = chosen.at(ResidueKey{table.chain_ids[i], table.res_ids[i], table.insertion_codes[i]});
        if (table.alt_locs[i] != want) {
            keep[i] = 0;
            ++removed;
        }
    }
    // The table is rebuilt only when atoms were removed; otherwise it stays untouched and 0 is
    // returned.
    if (removed) table = select_rows(table, keep);
    return removed;
}

// Counts residues whose totals hold more than one indicator. A residue whose atoms all carry 'A'
// does not count.
size_t count_multi_conformer_residues(const RawAtomData& table) {
    if (!has_alt_locs(table)) return 0;
    size_t n = 0;
    for (const auto& [key, list] : alt_loc_totals(table)) n += list.size() > 1;
    return n;
}

// UTF-8 length depends on the range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4.
// For example, U+00C5 becomes 0xC3 0x85.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes from offset 0 with util::next_code_point and returns U+FFFD when that yields no code
// point.
char32_t first_code_point(std::string_view s) {
    size_t i = 0;
    return util::next_code_point(s, i).value_or(U'\uFFFD');
}

}  // namespace kalvane::core
