// PDB writer: ATOM/HETATM records in fixed columns, TER after each polymer chain,
// MODEL/ENDMDL when there are several models, CONECT for recorded bonds, END.
#include <cmath>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include "core/atom_table.hpp"
#include "io/structure_writers.hpp"
#include "io/structure_writers_detail.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kalvane::io {

namespace {

// Throws with the zero-based atom index in the message, so a caller can tell which row of the
// table could not be written.
[[noreturn]] void does_not_fit(size_t atom, const std::string& what) {
    throw ParseError("atom " + std::to_string(atom) + ": " + what + " does not fit the PDB format; write mmCIF instead");
}

// A zero code point is written as a blank, the same as U' ' for "none".
std::string one_char(char32_t c) {
    std::string s;
    core::append_utf8(s, c == 0 ? U' ' : c);
    return s;
}

// Atom name in columns 13-16: a four-character name or a two-letter element
// starts in column 13, anything else in column 14 (so " CA " is carbon alpha
// and "CA  " is calcium).
std::string name_field(const std::string& name, const std::string& element, size_t atom) {
    // Worked cases: "N" with element "N" gives " N  ", "HG21" gives "HG21", and "FE" with element
    // "FE" gives "FE  ".
    if (name.size() > 4) does_not_fit(atom, "atom name '" + name + "'");
    std::string out;
    if (name.size() == 4 || element.size() == 2) out = name;
    else out = " " + name;
    out.resize(4, ' ');
    return out;
}

// Right-justifies the hybrid-36 text in `width` columns and refuses the atom when hybrid36 returns
// nothing. For example, width 5 with 42 gives "   42", and width 5 with 100000 gives "A0000".
std::string number_field(int width, int64_t value, size_t atom, const char* what) {
    std::string s = hybrid36(width, value);
    if (s.empty()) does_not_fit(atom, std::string(what) + " " + std::to_string(value));
    return std::string(static_cast<size_t>(width) - s.size(), ' ') + s;
}

// `v` with `decimals` decimals, right-justified in `width` columns.
void append_fixed(std::string& out, float v, int width, int decimals, size_t atom, const char* what) {
    char buf[64];
    // With 3 decimals, 1234.5678 becomes "1234.568" (8 characters, which fits width 8), while
    // -1000.0 becomes "-1000.000" (9 characters) and is refused. That is where the
    // -999.999..9999.999 coordinate range comes from.
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, decimals);
    const auto len = static_cast<int>(res.ptr - buf);
    if (res.ec != std::errc() || len > width) does_not_fit(atom, std::string(what) + " " + std::to_string(v));
    out.append(static_cast<size_t>(width - len), ' ');
    out.append(buf, static_cast<size_t>(len));
}

// Holds the structure being written and the text built so far. build fills serial_of while it
// writes the atoms, and conect_records reads it afterwards, so CONECT records can only be produced
// after the atom lines.
struct PdbText {
    const StructureToWrite& s;
    std::string out;
    std::vector<int64_t> serial_of;  // serial written for each atom of the first model

    // Fills columns 18-27 for both ATOM/HETATM and TER lines: the residue name right-justified in
    // three columns, one blank, the author chain (a blank if it is empty), the author residue
    // number as 4-column hybrid-36, and the insertion code.
    void residue_part(std::string& line, size_t i) {
        const std::string& res = s.res_names[i];
        if (res.size() > 3) does_not_fit(i, "residue name '" + res + "'");
        const std::string& chain = s.auth_chain(i);
        if (chain.size() > 1) does_not_fit(i, "chain identifier '" + chain + "'");
        line.append(3 - res.size(), ' ');
        line += res;
        line += ' ';
        line += chain.empty() ? " " : chain;
        line += number_field(4, s.auth_res(i), i, "residue number");
        line += one_char(s.insertion(i));
    }

    void atom_line(size_t i, int64_t serial) {
        const std::string element = element_of(s, i);
        if (element.size() > 2) does_not_fit(i, "element '" + element + "'");
        std::string& line = out;  // appended in place; a refusal discards the whole text
        // The record name takes columns 1-6, so "ATOM" is padded with two blanks.
        line += s.hetero(i) ? "HETATM" : "ATOM  ";
        line += number_field(5, serial, i, "atom serial number");
        line += ' ';
        line += name_field(s.atom_names[i], element, i);
        line += one_char(s.alt_loc(i));
        residue_part(line, i);
        line += "   ";
        const float* xyz = &s.coords[3 * i];
        // The three 8.3 coordinate fields fill columns 31-54, then occupancy and B-factor (6.2
        // each) fill columns 55-66.
        for (int k = 0; k < 3; ++k) append_fixed(line, xyz[k], 8, 3, i, "coordinate");
        append_fixed(line, s.occ(i), 6, 2, i, "occupancy");
        append_fixed(line, s.bfac(i), 6, 2, i, "B-factor");
        // Columns 67-76 are blank. The element is right-justified in columns 77-78, and the two
        // trailing blanks stand for the empty charge field.
        line.append(10, ' ');
        if (element.size() < 2) line += ' ';
        line += element;
        line += "  \n";
    }

    // A TER record uses up its own serial number. Six blanks cover columns 12-17, the residue of
    // the chain's last atom follows, and the line is padded to 80 columns.
    void ter_line(size_t last, int64_t serial) {
        std::string line = "TER   " + number_field(5, serial, last, "atom serial number") + "      ";
        residue_part(line, last);
        line.resize(80, ' ');
        out += line + "\n";
    }

    void build() {
        const size_t n = s.num_atoms;
        // Estimates 81 bytes per atom line (80 columns plus the newline) and leaves room for the
        // END line and a few others.
        out.reserve(n * 81 + 256);
        bool several_models = false;
        // MODEL/ENDMDL are written only if some atom's model number differs from the first atom's;
        // a single model is written bare.
        for (size_t i = 1; i < n && !several_models; ++i) several_models = s.model(i) != s.model(0);
        serial_of.assign(n, 0);
        size_t i = 0;
        while (i < n) {
            const int64_t model = s.model(i);
            // A block is a run of consecutive atoms with the same model number. If a number comes
            // back after a different one, it starts another block.
            size_t end = i;
            while (end < n && s.model(end) == model) ++end;
            if (several_models) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "MODEL     %4lld", static_cast<long long>(model));
                std::string line = buf;
                line.resize(80, ' ');
                out += line + "\n";
            }
            // Serials restart at 1 in every model. This is why CONECT can only refer to the first
            // model.
            int64_t serial = 1;
            for (size_t a = i; a < end; ++a) {
                serial_of[a] = serial;
                atom_line(a, serial++);
                // A chain ends at the model's last atom, before a hetero atom, or where the author
                // chain changes. Example: protein atoms with serials 1-100 in chain A followed by
                // HOH get TER 101, and the water starts at 102.
                const bool chain_ends = a + 1 == end || s.hetero(a + 1) || s.auth_chain(a + 1) != s.auth_chain(a);
                if (!s.hetero(a) && chain_ends) ter_line(a, serial++);
            }
            if (several_models) out += std::string("ENDMDL") + std::string(74, ' ') + "\n";
            i = end;
        }
        // Runs after every model has been written, because it needs serial_of.
        conect_records();
        out += std::string("END") + std::string(77, ' ') + "\n";
    }

    // Bonds among atoms of the first model (serial numbers restart with each model).
    void conect_records() {
        if (s.bonds.empty() || s.num_atoms == 0) return;
        std::vector<uint32_t> residue = residue_of_atoms(s, nullptr);
        const int64_t first_model = s.model(0);
        std::map<int64_t, std::vector<int64_t>> partners;
        for (const auto& b : bonds_to_record(s, residue)) {
            // Bonds that touch any other model are dropped, because those atoms' serials were
            // numbered within their own model.
            if (s.model(b[0]) != first_model || s.model(b[1]) != first_model) continue;
            // Each bond is entered in both directions, so each atom's CONECT lists all of its
            // partners.
            partners[serial_of[b[0]]].push_back(serial_of[b[1]]);
            partners[serial_of[b[1]]].push_back(serial_of[b[0]]);
        }
        // std::map yields the atoms in ascending serial order.
        for (auto& [atom, list] : partners) {
            std::sort(list.begin(), list.end());
            // At most four partners per line: an atom with six partners gets two CONECT lines
            // holding 4 and 2.
            for (size_t k = 0; k < list.size(); k += 4) {
                std::string line = "CONECT" + number_field(5, atom, 0, "atom serial number");
                for (size_t m = k; m < std::min(list.size(), k + 4); ++m)
                    line += number_field(5, list[m], 0, "atom serial number");
                line.resize(80, ' ');
                out += line + "\n";
            }
        }
    }
};

}  // namespace

// check_structure runs first so that every per-atom column indexed by the builder is the expected
// length.
std::string format_pdb(const StructureToWrite& s) {
    check_structure(s);
    PdbText text{s, {}, {}};
    text.build();
    return std::move(text.out);
}

void write_pdb_file(const std::string& path, const StructureToWrite& s) {
    const std::string text = format_pdb(s);
    // The text is built completely before anything is opened at `path`, so a value that does not
    // fit throws before any writing starts.
    util::AtomicFile file(path, util::has_gz_suffix(path));
    file.write(text);
    file.commit();
}

}  // namespace kalvane::io
