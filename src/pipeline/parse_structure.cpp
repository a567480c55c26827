#include "pipeline/parse_structure.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "gaff/fallback.hpp"
#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "io/pqr.hpp"
#include "io/structure_format.hpp"
#include "pipeline/attachment.hpp"
#include "pipeline/preparation.hpp"
#include "pipeline/selection.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

namespace {

constexpr const char* kLog = "kalvane::pipeline::parse_structure";

// Runs body; a kalvane::Error becomes PipelineError "<prefix><text>" (a file the system
// refuses stays an IoError under the same text).
template <typename F>
auto staged(const std::string& prefix, F&& body) -> decltype(body()) {
    std::string_view stage(prefix);
    if (stage.size() >= 2 && stage.substr(stage.size() - 2) == ": ") stage.remove_suffix(2);
    return rethrow_staged<PipelineError>(stage, std::forward<F>(body));
}


// ---------------------------------------------------------------- result cache
// Whole results (layout arrays and every attached key) of plain requests, keyed
// by the path, the file's size and modification time, and every option that can
// change the result; least recently used entries are evicted.
class ResultCache {
public:
    std::shared_ptr<const StructureResult> get(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        recency_.splice(recency_.end(), recency_, it->second.second);
        return it->second.first;
    }
    void insert(const std::string& key, std::shared_ptr<const StructureResult> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second.first = std::move(value);
            recency_.splice(recency_.end(), recency_, it->second.second);
            return;
        }
        if (map_.size() >= formatters::kFormatCacheCapacity && !recency_.empty()) {
            map_.erase(recency_.front());
            recency_.pop_front();
        }
        recency_.push_back(key);
        map_.emplace(key, std::make_pair(std::move(value), std::prev(recency_.end())));
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        map_.clear();
        recency_.clear();
    }

private:
    std::mutex mutex_;
    std::list<std::string> recency_;  // least recently used first
    std::unordered_map<std::string,
                       std::pair<std::shared_ptr<const StructureResult>, std::list<std::string>::iterator>>
        map_;
};

ResultCache& result_cache() {
    static ResultCache* cache = new ResultCache();  // lives for the process
    return *cache;
}

template <typename T>
std::vector<T> sorted_set(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Per-slot (grid) or per-atom (Full) values of one atom-table column.
std::vector<float> aligned_column(const StructureResult& r, const ProcessedStructure& s,
                                  const std::vector<float>& column, float absent) {
    auto value = [&](size_t atom) { return atom < column.size() ? column[atom] : absent; };
    std::vector<float> out;
    if (r.format == core::CoordFormat::Full) {
        out.resize(s.raw.num_atoms);
        for (size_t a = 0; a < out.size(); ++a) out[a] = value(a);
    } else {
        out.assign(r.grid.slot_atom.size(), 0.0f);
        for (size_t c = 0; c < out.size(); ++c)
            if (r.grid.slot_atom[c] >= 0) out[c] = value(static_cast<size_t>(r.grid.slot_atom[c]));
    }
    return out;
}

// error_mode Skip / Fail over every selected model (residues are matched by
// chain, number and insertion code, so a residue dropped in one model is
// dropped in all and the stacked models keep equal sizes).
void apply_error_mode(std::vector<ProcessedStructure>& models, const core::OutputSpec& spec) {
    if (spec.error_mode == core::ErrorMode::Warn) return;
    std::vector<ResidueId> drop;
    std::optional<ResidueProblem> first;
    size_t first_model = 0;
    for (size_t m = 0; m < models.size(); ++m) {
        for (auto& p : find_residue_problems(models[m], spec.coord_format)) {
            if (!first) {
                first = p;
                first_model = m;
            }
            drop.push_back(p.residue);
        }
        if (first && spec.error_mode == core::ErrorMode::Fail) break;
    }
    if (!first) return;
    const std::string where = models.size() > 1 ? " in model " + std::to_string(first_model + 1) + " of the selection" : "";
    if (spec.error_mode == core::ErrorMode::Fail)
        throw PipelineError("error_mode=Fail: " + describe(*first) + where);
    drop = sorted_set(std::move(drop));
    for (auto& s : models) drop_residues(s, drop);
    LOG_WARN(kLog, "error_mode=Skip: dropped ", drop.size(), drop.size() == 1 ? " residue" : " residues",
             " with problems (first: ", describe(*first), where, ")");
}

}  // namespace

void choose_conformers(core::RawAtomData& table) {
    const size_t residues = core::count_multi_conformer_residues(table);
    if (const size_t removed = core::keep_one_conformer(table))
        LOG_DEBUG(kLog, "Alternate locations: one conformer kept in each of ", residues,
                  " residues with several; ", removed, " atoms of the other conformers left out");
}

bool caching_allowed(const core::OutputSpec& spec) {
    return spec.enable_caching && !spec.add_hydrogens && !spec.infer_bonds && !spec.compute_rbf &&
           !spec.compute_electrostatics && !spec.compute_vdw && !spec.parameterize_md;
}

std::string options_cache_key(const core::OutputSpec& spec) {
    std::ostringstream k;
    k.precision(9);
    auto opt_f = [&](const std::optional<float>& v) {
        if (v) k << *v;
        else k << "none";
        k << '|';
    };
    k << int(spec.coord_format) << '|' << spec.output_format_target << '|';
    if (spec.models) {
        k << "m";
        for (uint32_t m : sorted_set(*spec.models)) k << m << ',';
    } else {
        k << "all";
    }
    k << '|';
    if (spec.chains) {
        k << "c" << spec.chains->size() << ':';
        for (const auto& c : sorted_set(*spec.chains)) k << c.size() << ':' << c;
    } else {
        k << "all";
    }
    k << '|' << spec.remove_hetatm << spec.include_hetatm << spec.remove_solvent << '|';
    if (spec.residue_range) k << spec.residue_range->first << ',' << spec.residue_range->second;
    k << '|' << spec.add_hydrogens << int(spec.hydrogen_source) << spec.relax_hydrogens << '|';
    if (spec.relax_max_iterations) k << *spec.relax_max_iterations;
    k << '|' << spec.infer_bonds << spec.compute_rbf << '|' << spec.rbf_num_neighbors << '|'
      << spec.compute_electrostatics << '|';
    opt_f(spec.electrostatics_noise);
    k << spec.compute_vdw << spec.parameterize_md << '|';
    for (const auto& f : spec.force_fields) k << f.size() << ':' << f;
    if (spec.force_fields.empty() && spec.force_field) k << spec.force_field->size() << ':' << *spec.force_field;
    k << '|' << spec.auto_terminal_caps << int(spec.missing_residue_mode) << '|';
    // GAFF typing also reads files named by the environment: which ones, and their versions.
    if (spec.parameterize_md && spec.missing_residue_mode == core::MissingResidueMode::GaffFallback)
        k << gaff::fallback_inputs_key() << '|';
    opt_f(spec.ph);
    k << spec.include_b_factors << spec.include_occupancy << int(spec.error_mode) << int(spec.unit_system);
    return k.str();
}

size_t result_cache_size() { return result_cache().size(); }
void clear_result_cache() { result_cache().clear(); }

core::ParsedStructure read_structure_file(const std::string& path) {
    switch (io::structure_format(path)) {
        case io::StructureFormat::Mmcif: return io::parse_mmcif_file(path);
        // PQR records are split on whitespace (their columns are not fixed) and carry
        // charges and radii; the file has one model.
        case io::StructureFormat::Pqr: return io::parse_pqr_structure(path);
        default: return io::parse_pdb_file(path);
    }
}

std::vector<core::RawAtomData> select_models(core::ParsedStructure&& parsed,
                                             const std::optional<std::vector<uint32_t>>& models, bool first_only) {
    const auto& table = parsed.atoms;
    const auto& numbers = parsed.models;
    // Distinct model numbers in order of first appearance (one "model" when the
    // numbers do not cover the table).
    std::vector<uint32_t> distinct;
    if (numbers.size() == table.num_atoms) {
        for (uint32_t m : numbers)
            if (distinct.empty() || distinct.back() != m)
                if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(m);
    }
    std::vector<core::RawAtomData> out;
    if (distinct.size() <= 1) {
        // One model: no split needed.
        uint32_t only = distinct.empty() ? 1 : distinct.front();
        if (!models || std::find(models->begin(), models->end(), only) != models->end())
            out.push_back(std::move(parsed.atoms));
        return out;
    }
    for (uint32_t m : distinct) {
        if (models && std::find(models->begin(), models->end(), m) == models->end()) continue;
        out.push_back(core::filter_models(table, numbers, {m}));
        if (first_only) break;
    }
    return out;
}

StructureResult parse_structure(const std::string& path, const core::OutputSpec& spec) {
    // 1. Output target and option values.
    const core::OutputFormatTarget target = core::output_format_target_from_str(spec.output_format_target);
    check_option_values(spec);

    // 2. Cache lookup (plain requests only), keyed on the file's current identity
    // and every option that can change the result.
    const bool use_cache = caching_allowed(spec);
    std::optional<std::string> key;
    if (use_cache) {
        if (auto id = formatters::file_identity(path)) {
            key = path + '\0' + id->text() + '\0' + options_cache_key(spec);
            if (auto hit = result_cache().get(*key)) {
                LOG_DEBUG(kLog, "Cache hit for ", path);
                return *hit;
            }
        }
    }

    // 3. Read.
    core::ParsedStructure parsed = staged("Structure parsing failed: ", [&] { return read_structure_file(path); });
    const ChainSelection chains = resolve_requested_chains(parsed.atoms, spec);

    // 4. Models.
    // Only the atom37 layout stacks further models; the others need the first alone.
    std::vector<core::RawAtomData> selected =
        select_models(std::move(parsed), spec.models, spec.coord_format != core::CoordFormat::Atom37);
    parsed = {};
    if (selected.empty()) throw PipelineError("No models found matching request");
    const size_t m = selected.size();

    // 5. Residues of every selected model, then the atom selection and the
    // error mode (which looks at all models at once).
    // One conformer per residue before anything looks at the atoms, so every
    // layout, hydrogens and parameters see the same one.
    for (auto& t : selected) choose_conformers(t);
    std::vector<ProcessedStructure> models;
    models.reserve(m);
    models.push_back(staged("Structure processing failed: ",
                            [&] { return core::processing::from_raw(std::move(selected.front())); }));
    select_atoms(models.front(), spec, chains);
    for (size_t k = 1; k < m; ++k) {
        const std::string ks = std::to_string(k);
        models.push_back(staged("Processing model " + ks + " failed: ",
                                [&] { return core::processing::from_raw(std::move(selected[k])); }));
        staged("Processing model " + ks + " failed: ", [&] { select_atoms(models.back(), spec, chains); });
    }
    selected.clear();
    apply_error_mode(models, spec);
    if (spec.coord_format != core::CoordFormat::Full) drop_rows_without_atoms(models);
    ProcessedStructure& structure = models.front();

    // 6. Preparation.
    const std::optional<physics::MDParameters> md_params = prepare_reference(structure, spec);

    // 7. Format.
    StructureResult r;
    r.format = spec.coord_format;
    staged("Formatting failed: ", [&] {
        switch (spec.coord_format) {
            case core::CoordFormat::Atom37: r.grid = formatters::Atom37Formatter::format(structure); break;
            case core::CoordFormat::Atom14: r.grid = formatters::Atom14Formatter::format(structure); break;
            case core::CoordFormat::BackboneOnly: r.grid = formatters::BackboneFormatter::format(structure); break;
            case core::CoordFormat::Full: r.full = formatters::FullFormatter::format(structure); break;
        }
    });
    if (spec.include_b_factors) r.b_factors = aligned_column(r, structure, structure.raw.b_factors, 0.0f);
    if (spec.include_occupancy) r.occupancy = aligned_column(r, structure, structure.raw.occupancy, 1.0f);

    // 8. Further models stacked under atom37.
    if (spec.coord_format == core::CoordFormat::Atom37 && m >= 2) {
        const size_t L = r.grid.coordinates.size();
        std::vector<float> stack;
        stack.reserve(L * m);
        stack.insert(stack.end(), r.grid.coordinates.begin(), r.grid.coordinates.end());
        for (size_t k = 1; k < m; ++k) {
            const std::string ks = std::to_string(k);
            ProcessedStructure& s = models[k];
            prepare_further_model(k, s, spec);
            auto g = staged("Format model " + ks + ": ", [&] { return formatters::Atom37Formatter::format(s); });
            if (g.coordinates.size() != L)
                throw PipelineError("Model " + std::to_string(k + 1) + " size mismatch (" +
                                    std::to_string(g.coordinates.size()) + " vs " + std::to_string(L) + ")");
            stack.insert(stack.end(), g.coordinates.begin(), g.coordinates.end());
            s = {};  // done with this model
        }
        r.stacked = std::move(stack);
        r.num_models = m;
    }

    // 9. Attachments.
    attach_features(r.attachments, structure, spec, target, md_params ? &*md_params : nullptr);

    // 10. Cache insert: the whole result, so a hit returns exactly what this call returns.
    if (key) result_cache().insert(*key, std::make_shared<const StructureResult>(r));
    return r;
}

}  // namespace kalvane::pipeline
