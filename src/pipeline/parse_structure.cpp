#include "pipeline/parse_structure.hpp"

#include <algorithm>

#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "pipeline/attachment.hpp"
#include "pipeline/preparation.hpp"
#include "util/log.hpp"

namespace kalvane::pipeline {

namespace {

constexpr const char* kLog = "_kalvaner::py_parsers";

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs body; a kalvane::Error becomes PipelineError "<prefix><text>".
template <typename F>
auto staged(const std::string& prefix, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const InternalError&) {
        throw;
    } catch (const PipelineError&) {
        throw;
    } catch (const Error& e) {
        throw PipelineError(prefix + e.what());
    }
}

formatters::CachedStructure cache_entry(const StructureResult& r) {
    formatters::CachedStructure e;
    if (r.format == core::CoordFormat::Full) {
        e.coordinates = r.full.coordinates;
        e.atom_mask = r.full.atom_mask;
        e.aatype = r.full.aatype;
        e.residue_index = r.full.residue_index;
        e.chain_index = r.full.chain_index;
        e.atom_names = r.full.atom_names;
        e.coord_shape = r.full.coord_shape;
    } else {
        e.coordinates = r.grid.coordinates;
        e.atom_mask = r.grid.atom_mask;
        e.aatype = r.grid.aatype;
        e.residue_index = r.grid.residue_index;
        e.chain_index = r.grid.chain_index;
    }
    return e;
}

}  // namespace

bool caching_allowed(const core::OutputSpec& spec) {
    return spec.enable_caching && !spec.add_hydrogens && !spec.infer_bonds && !spec.compute_rbf &&
           !spec.compute_electrostatics && !spec.compute_vdw && !spec.parameterize_md;
}

core::ParsedStructure read_structure_file(const std::string& path) {
    if (ends_with(path, ".cif") || ends_with(path, ".mmcif")) return io::parse_mmcif_file(path);
    return io::parse_pdb_file(path);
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
    // 1. Output target.
    const core::OutputFormatTarget target = core::output_format_target_from_str(spec.output_format_target);

    // 2. Cache lookup (plain requests only), keyed on the file's current identity.
    const bool use_cache = caching_allowed(spec);
    std::optional<formatters::CacheKey> key;
    if (use_cache) {
        if (auto id = formatters::file_identity(path)) {
            key = formatters::CacheKey::make(path, *id, spec.models, spec.coord_format, spec.remove_solvent,
                                             spec.include_hetatm);
            if (auto hit = formatters::get_cached(*key)) {
                LOG_DEBUG(kLog, "Cache hit for ", path);
                StructureResult r;
                r.format = spec.coord_format;
                r.cached = std::move(*hit);
                return r;
            }
        }
    }

    // 3. Read.
    core::ParsedStructure parsed = staged("Structure parsing failed: ", [&] { return read_structure_file(path); });

    // 4. Models.
    // Only the atom37 layout stacks further models; the others need the first alone.
    std::vector<core::RawAtomData> selected =
        select_models(std::move(parsed), spec.models, spec.coord_format != core::CoordFormat::Atom37);
    parsed = {};
    if (selected.empty()) throw PipelineError("No models found matching request");

    // 5. Reference structure.
    core::processing::ProcessedStructure structure =
        staged("Structure processing failed: ", [&] { return core::processing::from_raw(std::move(selected.front())); });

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

    // 8. Further models stacked under atom37.
    const size_t m = selected.size();
    if (spec.coord_format == core::CoordFormat::Atom37 && m >= 2) {
        const size_t L = r.grid.coordinates.size();
        std::vector<float> stack;
        stack.reserve(L * m);
        stack.insert(stack.end(), r.grid.coordinates.begin(), r.grid.coordinates.end());
        for (size_t k = 1; k < m; ++k) {
            const std::string ks = std::to_string(k);
            auto s = staged("Processing model " + ks + " failed: ",
                            [&] { return core::processing::from_raw(std::move(selected[k])); });
            prepare_further_model(k, s, spec);
            auto g = staged("Format model " + ks + ": ", [&] { return formatters::Atom37Formatter::format(s); });
            if (g.coordinates.size() != L)
                throw PipelineError("Model " + std::to_string(k + 1) + " size mismatch (" +
                                    std::to_string(g.coordinates.size()) + " vs " + std::to_string(L) + ")");
            stack.insert(stack.end(), g.coordinates.begin(), g.coordinates.end());
        }
        r.stacked = std::move(stack);
        r.num_models = m;
    }

    // 9. Cache insert. A stacked multi-model result is not cached: a later hit
    // would return the reference model alone in place of the stack.
    if (key && !r.stacked &&
        (spec.coord_format == core::CoordFormat::Atom37 || spec.coord_format == core::CoordFormat::Full))
        formatters::insert_cached(*key, cache_entry(r));

    // 10. Attachments.
    attach_features(r.attachments, structure, spec, target, md_params ? &*md_params : nullptr);
    return r;
}

}  // namespace kalvane::pipeline
