/*
 * Reads atoms from the _atom_site loop of an mmCIF file line by line. Item lines starting
 * "_atom_site." build a column map from item name to position. Each following data line is split
 * into values by parse_cif_values. extract then turns a row into an AtomRecord using a Positions
 * table, resolved once per column map and rebuilt whenever the map changes. Rows whose value count
 * differs from the column count, or whose coordinates do not parse, are collected as skipped lines
 * and reported at the end. Once atoms have been read, the first item of another category ends
 * reading.
 */
#include "io/mmcif.hpp"

#include "io/skipped_lines.hpp"
#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace kalvane::io {

namespace {

// Unicode whitespace starting at s[i] (ASCII fast path).
bool whitespace_at(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tab through carriage return (0x09 to 0x0D) and space are the ASCII whitespace. Any other
    // leading byte is decoded as a code point and compared with the Unicode whitespace characters.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    char32_t cp = core::first_code_point(s.substr(i));
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Positions of the items the reader uses, resolved from the column map.
struct Positions {
    // kMissing is the largest size_t, so raw() returns empty for an absent item because pos <
    // v.size() always fails.
    static constexpr size_t kMissing = static_cast<size_t>(-1);
    size_t x, y, z, group, id, atom, alt, comp, asym, auth_asym, seq, auth_seq, ins, occ, b, type, model;

    explicit Positions(const CifColumnMap& m) {
        auto get = [&](const char* name) {
            auto it = m.find(name);
            return it == m.end() ? kMissing : it->second;
        };
        x = get("Cartn_x");
        y = get("Cartn_y");
        z = get("Cartn_z");
        group = get("group_PDB");
        id = get("id");
        atom = get("label_atom_id");
        alt = get("label_alt_id");
        comp = get("label_comp_id");
        asym = get("label_asym_id");
        auth_asym = get("auth_asym_id");
        seq = get("label_seq_id");
        auth_seq = get("auth_seq_id");
        ins = get("pdbx_PDB_ins_code");
        occ = get("occupancy");
        b = get("B_iso_or_equiv");
        type = get("type_symbol");
        model = get("pdbx_PDB_model_num");
    }
};

std::string_view raw(const std::vector<std::string_view>& v, size_t pos) {
    return pos < v.size() ? v[pos] : std::string_view{};
}

std::string_view text(const std::vector<std::string_view>& v, size_t pos) {
    std::string_view s = raw(v, pos);
    // CIF uses "." for inapplicable and "?" for unknown, and both read as empty text.
    if (s == "." || s == "?") return {};
    return s;
}

// Empty text gives a space, so a row with alt id "." gets alt_loc ' '.
char32_t first_char(std::string_view s) { return s.empty() ? U' ' : core::first_code_point(s); }

std::optional<core::AtomRecord> extract(const std::vector<std::string_view>& v, const Positions& p) {
    // Coordinates are required: a missing or unparsable one rejects the row, which the caller
    // counts as skipped.
    if (p.x >= v.size() || p.y >= v.size() || p.z >= v.size()) return std::nullopt;
    auto x = util::parse_f32(v[p.x]);
    auto y = util::parse_f32(v[p.y]);
    auto z = util::parse_f32(v[p.z]);
    if (!x || !y || !z) return std::nullopt;
    core::AtomRecord r;
    r.x = *x;
    r.y = *y;
    r.z = *z;
    r.is_hetatm = text(v, p.group) == "HETATM";
    // Numeric items use raw(), so "." or "?" simply fail to parse and take the default.
    r.serial = util::parse_i32(raw(v, p.id)).value_or(0);
    r.atom_name.assign(text(v, p.atom));
    r.alt_loc = first_char(text(v, p.alt));
    r.res_name.assign(text(v, p.comp));
    r.chain_id.assign(text(v, p.asym));
    // label_seq_id is preferred. When it is "." (for example on non-polymer rows), the author
    // number is used, then 0.
    if (auto s = util::parse_i32(raw(v, p.seq))) r.res_id = *s;
    else r.res_id = util::parse_i32(raw(v, p.auth_seq)).value_or(0);
    // Author ids, as PDB files, papers and archive pages give them; the label ids
    // stand in where the file has no author value.
    std::string_view auth_chain = text(v, p.auth_asym);
    r.auth_chain_id.emplace(auth_chain.empty() ? std::string_view(r.chain_id) : auth_chain);
    r.auth_res_id = util::parse_i32(raw(v, p.auth_seq)).value_or(r.res_id);
    r.insertion_code = first_char(text(v, p.ins));
    // An absent or unparsable occupancy defaults to 1, and the B-factor to 0.
    r.occupancy = util::parse_f32(raw(v, p.occ)).value_or(1.0f);
    r.b_factor = util::parse_f32(raw(v, p.b)).value_or(0.0f);
    r.element.assign(text(v, p.type));
    return r;
}

}  // namespace

void parse_cif_values(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        char c = line[i];
        // Only space and tab separate unquoted values. Unicode whitespace is checked only after a
        // closing quote.
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Quoted value: closes at the same quote followed by whitespace or end of line.
            size_t start = i + 1;
            size_t j = start;
            bool closed = false;
            while (j < n) {
                // A quote ends the value only when followed by whitespace or the end of the line,
                // so 'a'b' yields a'b.
                if (line[j] == c && (j + 1 == n || whitespace_at(line, j + 1))) {
                    closed = true;
                    break;
                }
                ++j;
            }
            // Values read before the unterminated quote are kept, so the row normally fails the
            // caller's count check and is skipped.
            if (!closed) return;  // an unterminated quoted value is dropped
            out.push_back(line.substr(start, j - start));
            i = j + 1;
            continue;
        }
        size_t start = i;
        while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
        std::string_view tok = line.substr(start, i - start);
        // Only the token that reaches the end of the line is trimmed, since the scan above stops
        // at space or tab alone. A token trimmed to nothing is dropped.
        if (i == n) tok = util::trim(tok);
        if (!tok.empty()) out.push_back(tok);
    }
}

std::vector<std::string_view> parse_cif_values(std::string_view line) {
    std::vector<std::string_view> out;
    parse_cif_values(line, out);
    return out;
}

std::optional<core::AtomRecord> extract_atom_record(const std::vector<std::string_view>& values,
                                                    const CifColumnMap& columns) {
    return extract(values, Positions(columns));
}

core::ParsedStructure parse_mmcif_file(const std::string& path) {
    util::LineReader reader(path);
    core::ParsedStructure out;
    std::vector<std::string> column_list;
    CifColumnMap column_map;
    std::optional<Positions> positions;  // reset whenever the map changes
    bool in_atom_site = false;
    uint32_t model = 1;
    std::vector<std::string_view> values;
    std::string_view line;
    static constexpr std::string_view kPrefix = "_atom_site.";
    SkippedLines skipped;
    uint64_t line_no = 0;

    while (reader.next(line)) {
        ++line_no;
        std::string_view t = util::trim(line);
        const size_t n = t.size();
        // A new loop discards all column state, so data lines are ignored until _atom_site items
        // follow.
        if (t == "loop_") {
            column_list.clear();
            column_map.clear();
            positions.reset();
            in_atom_site = false;
            continue;
        }
        if (n >= kPrefix.size() && util::starts_with(t, kPrefix)) {
            std::string_view name = t;
            while (util::starts_with(name, kPrefix)) name.remove_prefix(kPrefix.size());
            // A repeated item name points at its latest position, but both entries count toward
            // the expected value count.
            column_map[std::string(name)] = column_list.size();
            column_list.emplace_back(name);
            positions.reset();
            in_atom_site = true;
            continue;
        }
        if (!t.empty() && t[0] == '_') {
            // Names starting "_atom_site" without the dot are passed over and leave the loop state
            // unchanged.
            if (util::starts_with(t, "_atom_site")) continue;
            // Before any atom is read, another category only drops the column list, so a later
            // atom_site loop can still be read.
            if (in_atom_site && out.atoms.num_atoms > 0) break;
            column_list.clear();
            in_atom_site = false;
            continue;
        }
        if (!in_atom_site || column_list.empty() || util::starts_with(t, "loop_")) continue;

        if (t.empty() || t[0] == '#') continue;  // blank line or comment
        parse_cif_values(t, values);
        // Rows spread over several lines or cut short cannot match the column count and are only
        // recorded as skipped.
        if (values.size() != column_list.size()) {
            // A row wrapped over several lines or cut short.
            skipped.add(line_no);
            continue;
        }
        // Positions are resolved on the first data row after the map last changed, not on every
        // row.
        if (!positions) positions.emplace(column_map);
        if (positions->model != Positions::kMissing) {
            // The model number carries over to following rows. It starts at 1 and is kept when a
            // row's value is missing or does not parse.
            if (auto m = util::parse_u32(raw(values, positions->model))) model = *m;
        }
        if (auto rec = extract(values, *positions)) {
            core::add_atom(out.atoms, std::move(*rec));
            out.models.push_back(model);
        } else {
            skipped.add(line_no);
        }
    }
    skipped.report(path, "atom-site line");
    // Skipped lines are reported before this check, and a file whose rows were all skipped still
    // throws.
    if (out.atoms.num_atoms == 0) throw ParseError("No atoms found in mmCIF file");
    return out;
}

}  // namespace kalvane::io
