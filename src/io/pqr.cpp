/*
 * Reads whitespace-separated PQR atom records into an atom table. parse_pqr_line splits a line
 * into at most eleven fields and accepts both the ten-field layout (no chain) and the eleven-field
 * one. It fills a record with charge and radius plus fixed defaults for the columns PQR lacks.
 * parse_pqr_file feeds each line through it and counts the ATOM/HETATM lines it could not read,
 * reporting them once in a single warning. It throws ParseError when no atom was read at all.
 * Lines with other record names are passed over without a warning.
 */
#include "io/pqr.hpp"

#include <array>

#include "core/chem/residues.hpp"
#include "io/skipped_lines.hpp"
#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace kalvane::io {

std::optional<core::AtomRecord> parse_pqr_line(std::string_view line) {
    // Only the first eleven tokens are kept; anything after the radius is ignored.
    std::array<std::string_view, 11> f;
    size_t count = 0;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && count < f.size()) {
        while (i < n && util::is_space(line[i])) ++i;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !util::is_space(line[i])) ++i;
        f[count++] = line.substr(start, i - start);
    }
    if (count < 10) return std::nullopt;
    if (f[0] != "ATOM" && f[0] != "HETATM") return std::nullopt;
    // Ten fields: the common layout without a chain column (as written by the usual
    // PQR producers). Shift the fields so that f[4] is an empty chain.
    std::string_view empty_chain;
    if (count == 10) {
        // Example: "ATOM 1 N ALA 1 0.0 1.0 2.0 -0.3 1.85" has ten fields. After the shift, "1" is
        // the residue field f[5], x is f[6], and the radius is f[10].
        for (size_t k = 10; k > 4; --k) f[k] = f[k - 1];
        f[4] = empty_chain;
    }

    auto serial = util::parse_i32(f[1]);
    if (!serial) return std::nullopt;
    auto x = util::parse_f32(f[6]);
    auto y = util::parse_f32(f[7]);
    auto z = util::parse_f32(f[8]);
    auto q = util::parse_f32(f[9]);
    auto rad = util::parse_f32(f[10]);
    if (!x || !y || !z || !q || !rad) return std::nullopt;

    core::AtomRecord r;
    r.is_hetatm = f[0] == "HETATM";
    r.serial = *serial;
    r.atom_name.assign(f[2]);
    r.res_name.assign(f[3]);
    r.chain_id.assign(f[4]);
    std::string_view rf = f[5];
    size_t k = 0;
    while (k < rf.size() && (rf[k] == '-' || (rf[k] >= '0' && rf[k] <= '9'))) ++k;
    r.res_id = util::parse_i32(rf.substr(0, k)).value_or(0);
    r.insertion_code = U' ';
    // The first letter anywhere in the residue field becomes the insertion code: 'A' for "12A", a
    // blank for "12".
    for (char c : rf) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            r.insertion_code = static_cast<char32_t>(c);
            break;
        }
    }
    r.x = *x;
    r.y = *y;
    r.z = *z;
    r.charge = *q;
    r.radius = *rad;
    // With an atom name, the element is inferred from the atom and residue names; a nameless atom
    // is taken as carbon.
    if (r.atom_name.empty()) r.element.assign(1, 'C');
    else r.element = core::chem::element_from_names(r.atom_name, r.res_name);
    // PQR has no alternate location, occupancy or B-factor, so they take a blank, 1 and 0.
    r.alt_loc = U' ';
    r.occupancy = 1.0f;
    r.b_factor = 0.0f;
    return r;
}

core::RawAtomData parse_pqr_file(const std::string& path) {
    util::LineReader reader(path);
    core::RawAtomData out;
    SkippedLines skipped;
    uint64_t line_no = 0;
    std::string_view line;
    while (reader.next(line)) {
        // Every line is counted, so the reported line number matches the file even when lines are
        // skipped.
        ++line_no;
        if (auto rec = parse_pqr_line(line)) {
            core::add_atom(out, std::move(*rec));
            continue;
        }
        // An atom record that could not be read (too few fields, a field that is not a number).
        std::string_view t = util::trim(line);
        size_t end = 0;
        while (end < t.size() && !util::is_space(t[end])) ++end;
        std::string_view head = t.substr(0, end);
        // Only lines whose first token is ATOM or HETATM count as skipped; REMARK and other
        // records are not.
        if (head == "ATOM" || head == "HETATM") skipped.add(line_no);
    }
    skipped.report(path, "ATOM/HETATM line");
    // Runs after the warning, so the skipped-line count is logged even when the file yields no
    // atoms.
    if (out.num_atoms == 0) throw ParseError("No atoms found in PQR file");
    return out;
}

}  // namespace kalvane::io
