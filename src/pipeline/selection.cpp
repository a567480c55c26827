/*
 * Filters and checks the atoms of processed structures before output. check_option_values rejects
 * contradictory options up front, and resolve_requested_chains maps each requested name to author
 * or label chain ids of the file. select_atoms combines those chains, the HETATM and solvent flags
 * and residue_range into one keep-mask and regroups once. find_residue_problems lists residues
 * missing atoms a layout expects, drop_residues removes residues by id, and
 * drop_rows_without_atoms removes unknown-type rows chosen on the first model from every model.
 * Every removal goes through keep_rows, which rebuilds the structure from the kept table rows.
 */
#include "pipeline/selection.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/chem/residues.hpp"
#include "pipeline/parse_structure.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

using core::processing::AtomKind;

namespace {
constexpr const char* kLog = "kalvane::pipeline::selection";
}  // namespace

std::string quoted_chain(const std::string& chain_id) { return "'" + chain_id + "'"; }

namespace {

std::string chain_list(const std::set<std::string>& chains) {
    std::string out;
    // The separator is added only between items; an empty set yields "none".
    for (const auto& c : chains) out += (out.empty() ? "" : ", ") + quoted_chain(c);
    return out.empty() ? "none" : out;
}

std::string range_text(const std::pair<int32_t, int32_t>& r) {
    return "(" + std::to_string(r.first) + ", " + std::to_string(r.second) + ")";
}

// Replaces the structure by the regrouped table of the kept atoms.
void keep_rows(ProcessedStructure& s, const std::vector<uint8_t>& keep, const char* what) {
    // When every atom is kept, the structure is left as it is and no regrouping happens.
    if (std::all_of(keep.begin(), keep.end(), [](uint8_t k) { return k != 0; })) return;
    core::RawAtomData kept = core::select_rows(s.raw, keep);
    if (kept.num_atoms == 0) throw PipelineError(std::string("No atoms left after selecting ") + what);
    // from_raw regroups the residues, so their atom ranges index the filtered table.
    s = core::processing::from_raw(std::move(kept));
}

}  // namespace

void check_option_values(const core::OutputSpec& spec) {
    // Both ends of the range are inclusive, so equal ends select a single residue number.
    if (spec.residue_range && spec.residue_range->first > spec.residue_range->second)
        throw PipelineError("Invalid residue_range " + range_text(*spec.residue_range) +
                            ": first is greater than last");
    if (spec.chains && spec.chains->empty()) throw PipelineError("Invalid chains: the list is empty");
    if (spec.electrostatics_noise) {
        const float sigma = *spec.electrostatics_noise;
        // isfinite refuses NaN and infinities, and the second test refuses negative values; 0
        // passes.
        if (!std::isfinite(sigma) || sigma < 0.0f)
            throw PipelineError("Invalid electrostatics_noise " + std::to_string(sigma) +
                                ": must be a finite number >= 0");
        if (!spec.compute_electrostatics)
            throw PipelineError("electrostatics_noise needs compute_electrostatics=True");
    }
    // With hydrogens requested, ForceFieldOnly always throws; the first check only chooses the
    // message. Without add_hydrogens the option is accepted.
    if (spec.add_hydrogens && spec.hydrogen_source == core::HydrogenSource::ForceFieldOnly) {
        if (!spec.force_field)
            throw PipelineError("hydrogen_source=ForceFieldOnly needs a force_field");
        throw PipelineError(
            "hydrogen_source=ForceFieldOnly cannot be honoured: hydrogens are placed from the fragment "
            "library only (use HydrogenSource.FragmentLibrary or ForceFieldFirst)");
    }
}

ChainSelection resolve_requested_chains(const core::RawAtomData& table, const core::OutputSpec& spec) {
    ChainSelection out;
    if (!spec.chains) return out;
    std::set<std::string> author, label;
    // Chain names are gathered from every atom, so a chain present in any model counts.
    for (size_t i = 0; i < table.num_atoms; ++i) {
        label.insert(table.chain_ids[i]);
        if (table.auth_chain_ids) author.insert((*table.auth_chain_ids)[i]);
    }
    // Without author ids the label set stands in for them, so every match lands in out.author.
    if (!table.auth_chain_ids) author = label;
    for (const auto& c : *spec.chains) {
        // An author match takes precedence, so a name that is an author id in one chain and a
        // label id in another selects the author chain.
        if (author.count(c)) {
            out.author.insert(c);
        } else if (label.count(c)) {
            out.label.insert(c);
        } else {
            std::set<std::string> all = author;
            all.insert(label.begin(), label.end());
            // The error lists the union of author and label names, sorted by the set.
            throw PipelineError("Chain " + quoted_chain(c) + " not found; the file has chains " + chain_list(all));
        }
    }
    return out;
}

void select_atoms(ProcessedStructure& s, const core::OutputSpec& spec, const ChainSelection& chains) {
    // One mask over the atoms, one regrouping at the end.
    const size_t n = s.raw.num_atoms;
    std::vector<uint8_t> keep(n, 1);
    auto is_polymer = [&](size_t i) { return s.atom_kinds[i] == core::processing::kPolymer; };
    auto any_polymer_kept = [&] {
        for (size_t i = 0; i < n; ++i)
            if (keep[i] && is_polymer(i)) return true;
        return false;
    };
    // The selection is inactive only when no chains were requested, because resolution throws for
    // any name it cannot place.
    if (chains.active()) {
        for (size_t i = 0; i < n; ++i)
            keep[i] = chains.author.count(s.raw.author_chain(i)) || chains.label.count(s.raw.chain_ids[i]);
        // Only polymer atoms count here. For example, a requested chain holding only waters fails
        // even though it has atoms.
        if (!any_polymer_kept()) {
            std::string names;
            for (const auto& c : *spec.chains) names += (names.empty() ? "" : ", ") + quoted_chain(c);
            throw PipelineError("chains [" + names + "] select no polymer residue (only water, ligand or ion atoms)");
        }
    }
    // Polymer residues always stay; waters with remove_solvent=False, ligands and ions
    // with include_hetatm=True; remove_hetatm=True drops all of them.
    const bool ligands = spec.include_hetatm && !spec.remove_hetatm;
    // For example, include_hetatm=true with both remove flags false keeps everything, while
    // remove_hetatm=true keeps polymer atoms only.
    const bool waters = !spec.remove_solvent && !spec.remove_hetatm;
    for (size_t i = 0; i < n; ++i) {
        switch (s.atom_kinds[i]) {
            case core::processing::kPolymer: break;
            // The &= keeps the chain filter's result: an atom dropped by chain stays dropped.
            case core::processing::kWater: keep[i] &= waters; break;
            default: keep[i] &= ligands; break;
        }
    }
    // Polymer atoms pass the flag loop unchanged and the chain check already guaranteed one, so
    // this fires only without chains, when every atom falls to the flags.
    if (std::none_of(keep.begin(), keep.end(), [](uint8_t k) { return k != 0; }))
        throw PipelineError(
            "No polymer residue in the selection: ligands and ions are kept only with include_hetatm=True, "
            "waters only with remove_solvent=False");
    if (spec.residue_range) {
        const auto [first, last] = *spec.residue_range;
        bool any_polymer = false, inside_polymer = false;
        // lo and hi track only kept polymer atoms and serve only the message. For example, a range
        // of (200, 300) on residues numbered 1 to 150 reports that span.
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (size_t i = 0; i < n; ++i) {
            if (!keep[i] || !is_polymer(i)) continue;
            const int32_t r = s.raw.res_ids[i];
            any_polymer = true;
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            inside_polymer |= r >= first && r <= last;
        }
        if (!inside_polymer)
            throw PipelineError("residue_range " + range_text(*spec.residue_range) + " selects no polymer residue" +
                                (!any_polymer ? std::string(" (the selection has none)")
                                              : " (residues are numbered " + std::to_string(lo) + " to " +
                                                    std::to_string(hi) + ")"));
        // Every kept residue, polymer or not, by its residue number.
        for (size_t i = 0; i < n; ++i) keep[i] &= s.raw.res_ids[i] >= first && s.raw.res_ids[i] <= last;
    }
    keep_rows(s, keep, "the selection");
}

std::string describe(const ResidueProblem& p) {
    std::string icode;
    // A blank insertion code adds nothing; otherwise it is appended as UTF-8 right after the
    // number, as in "52A".
    if (p.residue.insertion_code != U' ') core::append_utf8(icode, p.residue.insertion_code);
    return "residue " + p.res_name + " " + std::to_string(p.residue.res_id) + icode + " (chain " +
           quoted_chain(p.residue.chain_id) + "): " + p.text;
}

std::vector<ResidueProblem> find_residue_problems(const ProcessedStructure& s, core::CoordFormat format) {
    namespace chem = core::chem;
    static constexpr const char* kBackbone[4] = {"N", "CA", "C", "O"};
    const auto& expected = chem::standard_atom_mask();
    std::vector<ResidueProblem> out;
    for (const auto& r : s.residues) {
        ResidueId id{r.chain_id, r.res_id, r.insertion_code};
        std::set<std::string_view> names;
        // The bound against num_atoms stops at the table's end even if a residue's range runs past
        // it.
        for (size_t a = r.atom_start; a < r.atom_start + r.atom_count && a < s.raw.num_atoms; ++a)
            names.insert(s.raw.atom_names[a]);
        std::string missing;
        // In BackboneOnly the four names are checked for every residue, including those of unknown
        // type.
        if (format == core::CoordFormat::BackboneOnly) {
            for (const char* b : kBackbone)
                if (!names.count(b)) missing += (missing.empty() ? "" : ", ") + std::string(b);
        } else {
            // Outside BackboneOnly an unknown type is reported on its own, with no atom
            // comparison, because it has no row in the expected-atom mask.
            if (r.restype >= static_cast<uint32_t>(chem::kUnkRestype)) {
                out.push_back({id, r.res_name, "unknown residue type"});
                continue;
            }
            const auto& row = expected[r.restype];
            std::vector<uint8_t> have(chem::kAtom37, 0);
            // Names without an atom37 slot are ignored rather than reported as extra atoms.
            for (auto n : names) {
                int slot = chem::atom37_slot(n);
                if (slot >= 0) have[static_cast<size_t>(slot)] = 1;
            }
            for (int slot = 0; slot < chem::kAtom37; ++slot)
                if (row[slot] && !have[static_cast<size_t>(slot)])
                    missing += (missing.empty() ? "" : ", ") + std::string(chem::kAtom37Names[slot]);
        }
        if (!missing.empty())
            out.push_back({id, r.res_name,
                           std::string("missing expected atom") + (missing.find(',') != std::string::npos ? "s " : " ") +
                               missing});
    }
    return out;
}

void drop_residues(ProcessedStructure& s, const std::vector<ResidueId>& residues) {
    if (residues.empty()) return;
    // Duplicate ids collapse in the set, and ids not found among the residues are simply ignored.
    const std::set<ResidueId> drop(residues.begin(), residues.end());
    std::vector<uint8_t> keep(s.raw.num_atoms, 1);
    for (const auto& r : s.residues)
        if (drop.count(ResidueId{r.chain_id, r.res_id, r.insertion_code}))
            for (size_t a = r.atom_start; a < r.atom_start + r.atom_count && a < keep.size(); ++a) keep[a] = 0;
    keep_rows(s, keep, "residues without problems");
}

// Grid layouts hold a residue's atoms by name. A residue of no known type none of whose
// atoms has a grid slot and that is no nucleotide (a ligand an MD program wrote as ATOM
// records: "LIG" with atoms C1, N1, ...) would be a row without atoms: it is left out of
// every model, unless nothing else is left.
void drop_rows_without_atoms(std::vector<ProcessedStructure>& models) {
    // Residues are chosen on the first model only and removed from every model by id.
    const ProcessedStructure& s = models.front();
    std::vector<ResidueId> drop;
    std::string first;
    for (const auto& r : s.residues) {
        if (r.restype != static_cast<uint32_t>(core::chem::kUnkRestype)) continue;
        // Nucleotides stay: their rows carry the chain's sequence, whatever the grid holds.
        bool keep = false;
        for (size_t a = r.atom_start; a < r.atom_start + r.atom_count && !keep; ++a) {
            const std::string& an = s.raw.atom_names[a];
            // The scan stops at the first atom that has a grid slot or a nucleotide backbone name.
            keep = core::chem::atom37_slot(an) >= 0 || an == "P" || an == "C1'" || an == "O5'" || an == "C4'";
        }
        if (keep) continue;
        drop.push_back(ResidueId{r.chain_id, r.res_id, r.insertion_code});
        if (first.empty()) first = r.res_name + " " + std::to_string(r.res_id) + " (chain " + quoted_chain(r.chain_id) + ")";
    }
    // When every residue would go, none is dropped; for example, a file holding only such rows
    // keeps all of them.
    if (drop.empty() || drop.size() == s.residues.size()) return;
    // drop_residues goes through keep_rows, which throws if a model is left with no atoms.
    for (auto& m : models) drop_residues(m, drop);
    LOG_INFO(kLog, "Left out of the grid: ", drop.size(), drop.size() == 1 ? " residue" : " residues",
             " of unknown type without any atom the grid holds (first: ", first,
             "; a ligand written as ATOM records?); the Full layout keeps them");
}

}  // namespace kalvane::pipeline
