// mmCIF writer: an `_atom_site` loop with label and author columns, the
// `pdbx_PDB_model_num` of each atom, and `_struct_conn` rows for recorded bonds
// between residues (disulfides, covalently bound groups).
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

// Returns true when a bare token would not read back as the same value. That covers empty text,
// "." or "?" (which CIF reads as inapplicable or unknown), a first character that would open a
// data name, comment, quote, bracket or text field, and any whitespace.
bool needs_quotes(std::string_view v) {
    if (v.empty() || v == "." || v == "?") return true;
    const char c = v[0];
    if (c == '_' || c == '#' || c == '$' || c == '\'' || c == '"' || c == '[' || c == ']' || c == ';') return true;
    for (char ch : v)
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') return true;
    // Reserved words (any case) would be read as syntax.
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (char& ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return o;
    };
    // Only the first five characters are lowercased and compared, so any value that begins with a
    // reserved word is quoted. For example "Data_1" becomes "data_", and "global_x" is caught by
    // the "globa" prefix.
    const std::string l = lower(v.substr(0, std::min<size_t>(v.size(), 5)));
    return l == "data_" || l == "loop_" || l == "save_" || l == "stop_" || l == "globa";
}

// One value in CIF syntax: bare when possible, else in the quote that does not
// close early (a quote closes only before whitespace).
void append_value(std::string& out, std::string_view v, size_t atom) {
    // Neither quote style can span lines inside a loop row, so a value with a line break throws a
    // ParseError that names the atom index before any quoting is tried.
    if (v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos)
        throw ParseError("atom " + std::to_string(atom) + ": a value holds a line break, which mmCIF cannot carry in a loop row");
    if (!needs_quotes(v)) {
        out += v;
        return;
    }
    // A quote closes a CIF value only when whitespace follows it, so only quotes followed by a
    // space or tab, and not in the last position, count. For example, `say "hi" now` would close
    // early in double quotes, so it is written as 'say "hi" now'. A value that would close early
    // in both styles throws.
    auto closes_early = [&](char q) {
        for (size_t k = 0; k + 1 < v.size(); ++k)
            if (v[k] == q && (v[k + 1] == ' ' || v[k + 1] == '\t')) return true;
        return false;
    };
    char q = '"';
    if (closes_early('"')) {
        if (closes_early('\'')) throw ParseError("atom " + std::to_string(atom) + ": value cannot be quoted in mmCIF: " + std::string(v));
        q = '\'';
    }
    out += q;
    out += v;
    out += q;
}

// Missing text: "." for an absent optional value.
void append_text_or_dot(std::string& out, std::string_view v, size_t atom) {
    // An empty value becomes "." so it reads back as absent. A literal "." is not empty, so it
    // goes to append_value, which quotes it.
    if (v.empty()) out += '.';
    else append_value(out, v, atom);
}

// A space and NUL both mean "no character" and give empty text, which callers turn into "." or
// "?". Any other code point is UTF-8 encoded.
std::string char_text(char32_t c) {
    std::string s;
    if (c != U' ' && c != 0) core::append_utf8(s, c);
    return s;
}

// Every byte other than an ASCII letter, digit, '-' or '_' becomes '_'. For example "my model"
// becomes "my_model", and each byte of a multi-byte character turns into its own '_'. An empty
// name falls back to "structure".
std::string sanitized_block(const std::string& name) {
    std::string b;
    for (char c : name) b += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return b.empty() ? "structure" : b;
}

}  // namespace

std::string format_mmcif(const StructureToWrite& s, const std::string& block) {
    // check_structure runs before any per-atom array is indexed below.
    check_structure(s);
    const size_t n = s.num_atoms;
    size_t n_res = 0;
    // residue gives each atom a residue index below n_res, and that index is used to size and
    // index the per-residue vectors.
    const std::vector<uint32_t> residue = residue_of_atoms(s, &n_res);

    // Entities: polymer chains with the same residue-name sequence share one;
    // each distinct non-polymer residue name gets one, water one.
    std::vector<std::string> entity_of_atom(n);
    {
        // Because the map is ordered, polymer entities are numbered in label-chain-id order rather
        // than in file order.
        std::map<std::string, std::vector<std::string>> chain_seq;  // label chain -> residue names (polymer)
        std::vector<uint32_t> first_atom_of_res(n_res, 0);
        // Walking backwards leaves the lowest atom index in each slot, so every residue is
        // represented by its first atom.
        for (size_t i = n; i-- > 0;) first_atom_of_res[residue[i]] = static_cast<uint32_t>(i);
        const int64_t model0 = n ? s.model(0) : 1;
        for (size_t r = 0; r < n_res; ++r) {
            size_t i = first_atom_of_res[r];
            // Only residues in the first atom's model are counted, so a chain repeated across
            // models contributes its sequence once. Hetero residues are left out of polymer
            // sequences.
            if (s.model(i) != model0 || s.hetero(i)) continue;
            chain_seq[s.chain_ids[i]].push_back(s.res_names[i]);
        }
        std::map<std::vector<std::string>, int> poly_entity;
        std::map<std::string, int> other_entity;
        int next = 1;
        std::map<std::string, int> chain_entity;
        // Chains with identical residue-name sequences share an id. For example, chains A and B
        // both ALA-GLY get entity 1, and a chain C with another sequence gets 2.
        for (const auto& [chain, seq] : chain_seq) {
            auto it = poly_entity.find(seq);
            if (it == poly_entity.end()) it = poly_entity.emplace(seq, next++).first;
            chain_entity[chain] = it->second;
        }
        for (size_t i = 0; i < n; ++i) {
            int e;
            // Non-hetero atoms of a sequenced chain take that chain's entity, even in later
            // models. Every other atom gets an entity by residue name, with all water names folded
            // into "HOH". Those ids continue after the polymer ones, in order of first appearance.
            if (!s.hetero(i) && chain_entity.count(s.chain_ids[i])) {
                e = chain_entity[s.chain_ids[i]];
            } else {
                const std::string key = is_water_name(s.res_names[i]) ? std::string("HOH") : s.res_names[i];
                auto it = other_entity.find(key);
                if (it == other_entity.end()) it = other_entity.emplace(key, next++).first;
                e = it->second;
            }
            entity_of_atom[i] = std::to_string(e);
        }
    }

    std::string out;
    // This is only a capacity hint of about 110 bytes per row plus the header; the string still
    // grows past it.
    out.reserve(n * 110 + 1024);
    out += "data_" + sanitized_block(block) + "\n#\n_entry.id " + sanitized_block(block) + "\n#\nloop_\n";
    // The order of kColumns must match the order in which each row's values are appended below. A
    // new column needs its value added at the same position.
    static const char* kColumns[] = {
        "group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id", "label_asym_id",
        "label_entity_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z", "occupancy",
        "B_iso_or_equiv", "pdbx_formal_charge", "auth_seq_id", "auth_comp_id", "auth_asym_id", "auth_atom_id",
        "pdbx_PDB_model_num"};
    for (const char* c : kColumns) out += std::string("_atom_site.") + c + "\n";

    // label_seq_id: the dict's residue numbers when it also has author numbers
    // (an mmCIF-derived table); otherwise the residue's position in its chain.
    const bool label_given = !s.auth_res_ids.empty();
    // seq_in_chain is filled only when there are no author residue ids. It counts residues 1, 2,
    // 3... per (model, label chain) in order of appearance, so residues numbered 10, 11, 12 in
    // chain A become 1, 2, 3.
    std::vector<int64_t> seq_in_chain(n_res, 0);
    if (!label_given) {
        std::map<std::pair<int64_t, std::string>, int64_t> count;
        uint32_t last = UINT32_MAX;
        for (size_t i = 0; i < n; ++i) {
            // Consecutive atoms with the same residue index belong to one residue and are counted
            // once.
            if (residue[i] == last) continue;
            last = residue[i];
            seq_in_chain[residue[i]] = ++count[{s.model(i), s.chain_ids[i]}];
        }
    }
    // This holds any float in fixed notation: at most 39 integer digits plus a sign, a point and
    // three decimals.
    char num[96];
    for (size_t i = 0; i < n; ++i) {
        const bool het = s.hetero(i);
        out += het ? "HETATM " : "ATOM ";
        // The id is the 1-based position of the atom in the table, not the serial it was read
        // with.
        out += std::to_string(i + 1);
        out += ' ';
        std::string element = element_of(s, i);
        append_text_or_dot(out, element, i);
        out += ' ';
        append_value(out, s.atom_names[i], i);
        out += ' ';
        append_text_or_dot(out, char_text(s.alt_loc(i)), i);
        out += ' ';
        append_value(out, s.res_names[i], i);
        out += ' ';
        append_text_or_dot(out, s.chain_ids[i], i);
        out += ' ';
        out += entity_of_atom[i];
        out += ' ';
        // Hetero atoms get "." as label_seq_id because they are not polymer residues. Other atoms
        // get the dict's residue number, or their position in the chain.
        if (het) out += '.';
        else out += std::to_string(label_given ? s.res_ids[i] : seq_in_chain[residue[i]]);
        out += ' ';
        const std::string ins = char_text(s.insertion(i));
        // An absent insertion code is written as "?" here, where absent alt_loc and chain values
        // use ".".
        if (ins.empty()) out += '?';
        else append_value(out, ins, i);
        const float* xyz = &s.coords[3 * i];
        const float values[5] = {xyz[0], xyz[1], xyz[2], s.occ(i), s.bfac(i)};
        // Coordinates get three decimals, and occupancy and B-factor get two. For example, x =
        // 12.3456 gives "12.346" and occupancy 0.5 gives "0.50".
        for (int k = 0; k < 5; ++k) {
            const auto res = std::to_chars(num, num + sizeof num, static_cast<double>(values[k]),
                                           std::chars_format::fixed, k < 3 ? 3 : 2);
            out += ' ';
            out.append(num, res.ptr);
        }
        // The "?" fills pdbx_formal_charge. The author columns follow, with auth_comp_id and
        // auth_atom_id repeating the label values.
        out += " ? ";
        out += std::to_string(s.auth_res(i));
        out += ' ';
        append_value(out, s.res_names[i], i);
        out += ' ';
        append_text_or_dot(out, s.auth_chain(i), i);
        out += ' ';
        append_value(out, s.atom_names[i], i);
        out += ' ';
        out += std::to_string(s.model(i));
        out += '\n';
    }
    out += "#\n";

    // Bonds between residues (first model), as covalent or disulfide connections.
    if (!s.bonds.empty() && n) {
        // Only bonds between two different residues, with both atoms in the first atom's model,
        // are kept. Bonds inside one residue are not listed.
        std::vector<std::array<size_t, 2>> links;
        for (const auto& b : bonds_to_record(s, residue))
            if (residue[b[0]] != residue[b[1]] && s.model(b[0]) == s.model(0) && s.model(b[1]) == s.model(0))
                links.push_back(b);
        if (!links.empty()) {
            out += "loop_\n";
            static const char* kConn[] = {
                "id", "conn_type_id", "ptnr1_label_asym_id", "ptnr1_label_comp_id", "ptnr1_label_seq_id",
                "ptnr1_label_atom_id", "pdbx_ptnr1_label_alt_id", "pdbx_ptnr1_PDB_ins_code", "ptnr1_auth_asym_id",
                "ptnr1_auth_seq_id", "ptnr2_label_asym_id", "ptnr2_label_comp_id", "ptnr2_label_seq_id",
                "ptnr2_label_atom_id", "pdbx_ptnr2_label_alt_id", "pdbx_ptnr2_PDB_ins_code", "ptnr2_auth_asym_id",
                "ptnr2_auth_seq_id"};
            for (const char* c : kConn) out += std::string("_struct_conn.") + c + "\n";
            size_t k = 0;
            for (const auto& b : links) {
                // Any bond between two atoms named SG counts as a disulfide, whatever the
                // residues. Both kinds share one counter, so ids run disulf1, covale2, disulf3,
                // and so on.
                const bool disulfide = s.atom_names[b[0]] == "SG" && s.atom_names[b[1]] == "SG";
                const char* type = disulfide ? "disulf" : "covale";
                out += std::string(type) + std::to_string(++k) + " " + type;
                // The same ten fields are written for b[0] and then b[1], matching the ptnr1 and
                // ptnr2 halves of kConn.
                for (size_t i : b) {
                    out += ' ';
                    append_text_or_dot(out, s.chain_ids[i], i);
                    out += ' ';
                    append_value(out, s.res_names[i], i);
                    out += ' ';
                    if (s.hetero(i)) out += '.';
                    else out += std::to_string(label_given ? s.res_ids[i] : seq_in_chain[residue[i]]);
                    out += ' ';
                    append_value(out, s.atom_names[i], i);
                    out += ' ';
                    append_text_or_dot(out, char_text(s.alt_loc(i)), i);
                    out += ' ';
                    const std::string ins = char_text(s.insertion(i));
                    if (ins.empty()) out += '?';
                    else append_value(out, ins, i);
                    out += ' ';
                    append_text_or_dot(out, s.auth_chain(i), i);
                    out += ' ';
                    out += std::to_string(s.auth_res(i));
                }
                out += '\n';
            }
            out += "#\n";
        }
    }
    return out;
}

// The block name is taken from the part after the last '/'. A ".gz" suffix is dropped, then
// everything from the first dot. For example, "out/1abc.model.cif.gz" gives "1abc". A leading dot
// is kept, so ".hidden.cif" stays whole and is sanitized to "_hidden_cif".
void write_mmcif_file(const std::string& path, const StructureToWrite& s) {
    // The data block is named after the file (without folders and suffixes).
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (util::has_gz_suffix(base)) base.resize(base.size() - 3);
    if (auto dot = base.find('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    // The text is fully built before the file is opened, so a ParseError from quoting throws
    // before AtomicFile is created.
    const std::string text = format_mmcif(s, base);
    // Compression follows the path's own suffix, and commit is called only after the whole text
    // has been written.
    util::AtomicFile file(path, util::has_gz_suffix(path));
    file.write(text);
    file.commit();
}

}  // namespace kalvane::io
