#include "io/pdb.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/chem/residues.hpp"
#include "io/skipped_lines.hpp"
#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::io {

using util::columns;
using util::trim;

namespace {

constexpr const char* kLog = "kalvane::io::pdb";

// Character at byte index i, decoded; blank when the line is shorter. A byte in
// the middle of a multi-byte character decodes as that character's lead.
char32_t char_at(std::string_view line, size_t i) {
    if (i >= line.size()) return U' ';
    return core::first_code_point(line.substr(i));
}
// "No atoms found in PDB file", saying so when the file holds mmCIF text instead
// (a first data line "data_..." or an "_atom_site." item).
ParseError no_atoms_error(const std::string& path) {
    constexpr const char* kNoAtoms = "No atoms found in PDB file";
    try {
        util::LineReader reader(path);
        std::string_view line;
        bool first = true;
        for (size_t number = 1; reader.next(line); ++number) {
            std::string_view t = trim(line);
            if (t.empty() || t[0] == '#') continue;
            if ((first && util::starts_with(t, "data_")) || util::starts_with(t, "_atom_site.")) {
                std::string shown(t.substr(0, 40));
                return ParseError(std::string(kNoAtoms) + ": '" + path + "' looks like mmCIF (line " +
                                      std::to_string(number) + ": " + shown +
                                      "); read it with parse_mmcif, or give it a .cif name",
                                  number);
            }
            first = false;
        }
    } catch (const Error&) {
    }
    return ParseError(kNoAtoms);
}

}  // namespace

std::optional<core::AtomRecord> parse_atom_line(std::string_view line) {
    const size_t L = line.size();
    if (L < 54) return std::nullopt;
    std::string_view record = trim(line.substr(0, 6));
    bool het;
    if (record == "ATOM") het = false;
    else if (record == "HETATM") het = true;
    else return std::nullopt;

    auto serial = util::parse_i32(trim(columns(line, 6, 11)));
    if (!serial) return std::nullopt;
    auto res_id = util::parse_i32(trim(columns(line, 22, 26)));
    if (!res_id) return std::nullopt;
    auto x = util::parse_f32(trim(columns(line, 30, 38)));
    auto y = util::parse_f32(trim(columns(line, 38, 46)));
    auto z = util::parse_f32(trim(columns(line, 46, 54)));
    if (!x || !y || !z) return std::nullopt;

    // Fixed columns may cut a multi-byte character; such a line is outside the
    // format and is skipped rather than producing broken text.
    // A line of ASCII bytes only (the usual case) cuts into valid fields anywhere.
    const bool ascii = std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    auto ok_text = [ascii](std::string_view s) { return ascii || util::valid_utf8(s); };
    std::string_view name = trim(columns(line, 12, 16));
    std::string_view res_name = trim(columns(line, 17, 20));
    std::string_view chain = trim(columns(line, 21, 22));
    if (!ok_text(name) || !ok_text(res_name) || !ok_text(chain)) return std::nullopt;

    core::AtomRecord r;
    r.is_hetatm = het;
    r.serial = *serial;
    r.atom_name.assign(name);
    r.alt_loc = char_at(line, 16);
    r.res_name.assign(res_name);
    r.chain_id.assign(chain);
    r.res_id = *res_id;
    r.insertion_code = char_at(line, 26);
    r.x = *x;
    r.y = *y;
    r.z = *z;
    r.occupancy = 1.0f;
    if (L >= 60) {
        if (auto v = util::parse_f32(trim(columns(line, 54, 60)))) r.occupancy = *v;
    }
    r.b_factor = 0.0f;
    if (L >= 66) {
        if (auto v = util::parse_f32(trim(columns(line, 60, 66)))) r.b_factor = *v;
    }
    std::string_view el = L >= 78 ? trim(columns(line, 76, 78)) : std::string_view{};
    if (!ok_text(el)) return std::nullopt;
    // Blank element columns (MD programs pad lines to 80 columns without filling
    // them) are read like a line that ends before them: inferred from the names.
    if (!el.empty()) r.element.assign(el);
    else r.element = core::chem::element_from_names(name, res_name);
    return r;
}

core::ParsedStructure parse_pdb_file(const std::string& path) {
    util::LineReader reader(path);
    core::ParsedStructure out;
    // Room for as many atoms as the file has 81-byte lines (a hint; columns grow past it).
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(reader.size_hint() / 81 + 1, uint64_t(1) << 22));
    out.atoms.reserve(expected);
    out.models.reserve(expected);
    uint32_t model = 1;
    // Model numbers that hold atoms: a MODEL record that repeats one (files that number
    // every model 1) starts a model of its own instead of adding its atoms to the first.
    std::set<uint32_t> used;
    uint32_t highest = 0;
    SkippedLines skipped;
    uint64_t line_no = 0;
    std::string_view line;
    while (reader.next(line)) {
        ++line_no;
        std::string_view t = trim(line);
        const size_t n = t.size();
        if (n == 0) continue;
        if (util::starts_with(t, "MODEL")) {
            std::optional<uint32_t> number;
            if (n >= 10) number = util::parse_u32(trim(t.substr(10)));
            else if (n > 5) number = util::parse_u32(trim(t.substr(5)));
            if (number && !used.count(*number)) {
                model = *number;
            } else if (number) {
                model = highest + 1;
                LOG_WARN(kLog, "MODEL record at line ", line_no, " repeats model number ", *number, " of '", path,
                         "': its atoms are read as model ", model);
            }
            continue;
        }
        if (util::starts_with(t, "TER")) continue;
        if (n > 5 && (util::starts_with(t, "ENDMDL") || util::starts_with(t, "ANISOU"))) continue;
        if (util::starts_with(t, "ATOM") || (n > 5 && util::starts_with(t, "HETATM"))) {
            if (auto rec = parse_atom_line(line)) {
                core::add_atom(out.atoms, std::move(*rec));
                out.models.push_back(model);
                if (used.insert(model).second) highest = std::max(highest, model);
            } else {
                skipped.add(line_no);
            }
        }
    }
    skipped.report(path, "ATOM/HETATM line");
    if (out.atoms.num_atoms == 0) throw no_atoms_error(path);
    return out;
}

}  // namespace kalvane::io
