/*
 * Reads one component's chemistry from an mmCIF dictionary file and serves name lookups that fall
 * back to it. read_component scans lines until the matching data block, tokenizes that block up to
 * the next one, and joins semicolon text fields into single values. categories then groups the
 * tokens into per-category column tables, and build turns the atom and bond columns into a
 * Component, folding each hydrogen onto its heavy parent. find_component tries the compiled-in
 * table first, then a per-path cache of file lookups that is reset when the file's modification
 * time or size changes.
 */
#include "prep/components_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace kalvane::prep {
namespace {

using util::upper;

// Tokens of one data block: tags (starting with '_'), "loop_", and values. Quoted
// values keep their text; semicolon text fields become one value.
struct Token {
    std::string text;
    // False for tags and loop_; categories relies on it to tell column names from data.
    bool value = true;
};

void tokenize_line(std::string_view line, std::vector<Token>& out) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] == '#') return;
        if (line[i] == '\'' || line[i] == '"') {
            const char q = line[i];
            size_t j = i + 1;
            // A quote closes only when followed by blank or end of line.
            while (j < line.size() && !(line[j] == q && (j + 1 == line.size() || line[j + 1] == ' ' || line[j + 1] == '\t')))
                ++j;
            // Without a closing quote j stops at the line end, so the value is the rest of the
            // line.
            out.push_back({std::string(line.substr(i + 1, j - i - 1)), true});
            i = j + 1;
            continue;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        std::string_view word = line.substr(i, j - i);
        // word has at least one character, since the blank skip stopped on a non-blank.
        if (word[0] == '_') out.push_back({std::string(word), false});
        else if (word == "loop_" || word == "LOOP_") out.push_back({"loop_", false});
        else out.push_back({std::string(word), true});
        i = j;
    }
}

using Table = std::map<std::string, std::vector<std::string>>;  // column -> values

// The columns of the categories _chem_comp_atom and _chem_comp_bond, looped or not.
std::map<std::string, Table> categories(const std::vector<Token>& tokens) {
    std::map<std::string, Table> out;
    auto split = [](const std::string& tag) {
        const size_t dot = tag.find('.');
        return dot == std::string::npos ? std::pair{tag, std::string()} : std::pair{tag.substr(0, dot), tag.substr(dot + 1)};
    };
    size_t i = 0;
    while (i < tokens.size()) {
        if (!tokens[i].value && tokens[i].text == "loop_") {
            ++i;
            std::vector<std::pair<std::string, std::string>> cols;
            while (i < tokens.size() && !tokens[i].value && tokens[i].text != "loop_") cols.push_back(split(tokens[i++].text));
            size_t k = 0;
            while (i < tokens.size() && tokens[i].value) {
                // Values are dealt round-robin: value k goes to column k mod the column count, so
                // with 3 columns values 0, 3, 6 form column 0.
                if (!cols.empty()) out[cols[k % cols.size()].first][cols[k % cols.size()].second].push_back(tokens[i].text);
                ++k;
                ++i;
            }
            // A partial last row is rejected, e.g. 7 values for 3 columns leaves 7 % 3 = 1.
            if (!cols.empty() && k % cols.size() != 0)
                throw ParamError("component dictionary: a loop of " + cols.front().first + " has " + std::to_string(k) +
                                 " values for " + std::to_string(cols.size()) + " columns");
        } else if (!tokens[i].value) {
            auto [cat, col] = split(tokens[i].text);
            ++i;
            // A lone tag takes the next token only when that token is a value; a tag followed by
            // another tag records nothing.
            if (i < tokens.size() && tokens[i].value) out[cat][col].push_back(tokens[i++].text);
        } else {
            // Values outside any loop or tag pair are dropped.
            ++i;
        }
    }
    return out;
}

// Requiring exactly `rows` values catches columns that are absent or whose length differs from
// atom_id's.
const std::vector<std::string>& column(Table& t, const std::string& name, const std::string& cat, size_t rows) {
    auto it = t.find(name);
    if (it == t.end() || it->second.size() != rows)
        throw ParamError("component dictionary: " + cat + "." + name + " is missing or incomplete");
    return it->second;
}

Component build(std::string_view name, const std::vector<Token>& tokens) {
    auto cats = categories(tokens);
    Table& atoms = cats["_chem_comp_atom"];
    Table& bonds = cats["_chem_comp_bond"];
    const size_t n = atoms.count("atom_id") ? atoms["atom_id"].size() : 0;
    if (n == 0) throw ParamError("component dictionary: " + std::string(name) + " has no _chem_comp_atom rows");
    const auto& ids = column(atoms, "atom_id", "_chem_comp_atom", n);
    const auto& symbols = column(atoms, "type_symbol", "_chem_comp_atom", n);
    const std::vector<std::string> zeros(n, "0");
    // Without a charge column every heavy atom gets charge 0.
    const auto& charges = atoms.count("charge") ? column(atoms, "charge", "_chem_comp_atom", n) : zeros;
    // Ideal coordinates (the model's where the ideal ones are not given): hydrogen
    // placement takes the directions of the hydrogens from them.
    std::vector<std::array<float, 3>> xyz(n, std::array<float, 3>{0.0f, 0.0f, 0.0f});
    for (int d = 0; d < 3; ++d) {
        const std::string axis(1, static_cast<char>('x' + d));
        const std::string ideal = "pdbx_model_Cartn_" + axis + "_ideal", model = "model_Cartn_" + axis;
        for (size_t r = 0; r < n; ++r) {
            const std::string* v = nullptr;
            // Per row, an ideal value of "?" or "." falls back to the model coordinate; with
            // neither column the coordinate stays 0.
            if (atoms.count(ideal) && atoms[ideal].size() == n && atoms[ideal][r] != "?" && atoms[ideal][r] != ".")
                v = &atoms[ideal][r];
            else if (atoms.count(model) && atoms[model].size() == n)
                v = &atoms[model][r];
            if (v) xyz[r][d] = std::strtof(v->c_str(), nullptr);
        }
    }
    Component comp;
    comp.name = std::string(name);
    // Maps a dictionary row to its index among heavy atoms; SIZE_MAX marks hydrogen rows.
    std::vector<size_t> heavy_of(n, SIZE_MAX);
    std::vector<bool> hydrogen(n, false);
    std::unordered_map<std::string, size_t> row_of;
    for (size_t r = 0; r < n; ++r) {
        // A repeated atom name keeps its last row here and in comp.index.
        row_of[ids[r]] = r;
        const std::string el = upper(symbols[r]);
        hydrogen[r] = el == "H" || el == "D";
        if (hydrogen[r]) continue;
        ComponentAtom a;
        a.name = ids[r];
        a.element = el;
        a.ideal = xyz[r];
        char* end = nullptr;
        // strtol reads a leading integer, so "-1" gives -1 and text with no digits gives 0.
        const long q = std::strtol(charges[r].c_str(), &end, 10);
        a.charge = (charges[r] == "?" || charges[r] == ".") ? 0 : static_cast<int8_t>(q);
        heavy_of[r] = comp.atoms.size();
        comp.index[a.name] = comp.atoms.size();
        comp.atoms.push_back(std::move(a));
    }
    const size_t m = bonds.count("atom_id_1") ? bonds["atom_id_1"].size() : 0;
    std::vector<size_t> parent(n, SIZE_MAX);
    if (m) {
        const auto& a1 = column(bonds, "atom_id_1", "_chem_comp_bond", m);
        const auto& a2 = column(bonds, "atom_id_2", "_chem_comp_bond", m);
        const auto& order = column(bonds, "value_order", "_chem_comp_bond", m);
        const std::vector<std::string> none(m, "N");
        const auto& arom = bonds.count("pdbx_aromatic_flag") ? column(bonds, "pdbx_aromatic_flag", "_chem_comp_bond", m) : none;
        for (size_t b = 0; b < m; ++b) {
            auto i1 = row_of.find(a1[b]), i2 = row_of.find(a2[b]);
            if (i1 == row_of.end() || i2 == row_of.end())
                throw ParamError("component dictionary: bond " + a1[b] + "-" + a2[b] + " of " + comp.name +
                                 " names an atom it does not list");
            const size_t r1 = i1->second, r2 = i2->second;
            const std::string o = upper(order[b]);
            // Any order other than the three named ones stays 0 and is rejected below.
            uint8_t code = o == "SING" ? 1 : o == "DOUB" ? 2 : o == "TRIP" ? 3 : 0;
            if (code == 0)
                throw ParamError("component dictionary: bond " + a1[b] + "-" + a2[b] + " of " + comp.name +
                                 " has order '" + order[b] + "' (only SING, DOUB and TRIP give a Kekulé structure)");
            // The aromatic flag sets bit 8 on top of the order, e.g. an aromatic DOUB becomes 10;
            // the low three bits still hold the order.
            if (upper(arom[b]) == "Y") code |= 8;
            // Hydrogen-hydrogen bonds carry nothing the component keeps.
            if (hydrogen[r1] && hydrogen[r2]) continue;
            if (hydrogen[r1] || hydrogen[r2]) {
                const size_t h = hydrogen[r1] ? r1 : r2, heavy = hydrogen[r1] ? r2 : r1;
                // A hydrogen bonded to several heavy atoms keeps the last one as its parent.
                parent[h] = heavy_of[heavy];
                continue;
            }
            comp.atoms[heavy_of[r1]].bonds.emplace_back(heavy_of[r2], code);
            comp.atoms[heavy_of[r2]].bonds.emplace_back(heavy_of[r1], code);
        }
    }
    // Hydrogens are appended in dictionary row order, so each heavy atom's hydrogens list keeps
    // that order.
    for (size_t r = 0; r < n; ++r) {
        if (!hydrogen[r]) continue;
        if (parent[r] == SIZE_MAX) continue;  // a hydrogen bonded to nothing heavy (H2) has no place here
        comp.atoms[parent[r]].hydrogens.push_back(comp.hydrogens.size());
        comp.hydrogens.push_back({ids[r], parent[r], xyz[r]});
    }
    return comp;
}

}  // namespace

std::optional<Component> read_component(const std::string& path, std::string_view name) {
    util::LineReader reader(path);
    // The header must be followed by a blank or the line end, so "data_ALA" does not match a line
    // "data_ALAX".
    const std::string header = "DATA_" + upper(name);
    std::string_view line;
    bool inside = false, text = false;
    std::string field;
    std::vector<Token> tokens;
    while (reader.next(line)) {
        if (!inside) {
            if (line.size() >= header.size() && upper(line.substr(0, header.size())) == header &&
                (line.size() == header.size() || line[header.size()] == ' ' || line[header.size()] == '\t'))
                inside = true;
            continue;
        }
        // Inside a text field lines accumulate with their newlines until a line starting with ';',
        // whose remainder is tokenized as usual.
        if (text) {
            if (!line.empty() && line[0] == ';') {
                tokens.push_back({field, true});
                text = false;
                tokenize_line(line.substr(1), tokens);
            } else {
                field += std::string(line) + "\n";
            }
            continue;
        }
        // The next data block ends this one.
        if (line.size() >= 5 && upper(line.substr(0, 5)) == "DATA_") break;
        if (!line.empty() && line[0] == ';') {
            text = true;
            field = std::string(line.substr(1)) + "\n";
            continue;
        }
        tokenize_line(line, tokens);
    }
    // A block that runs to the end of the file is still built.
    if (!inside) return std::nullopt;
    return build(name, tokens);
}

const Component* find_component(std::string_view name) {
    if (const Component* known = component_table().get(name)) return known;
    // The file is consulted only for names the compiled-in table lacks, and only when the variable
    // is set and not empty.
    if (const char* env = std::getenv("KALVANE_COMPONENTS"); env && *env) {
        struct Cache {
            long long mtime = -1, size = -1;
            std::unordered_map<std::string, std::unique_ptr<Component>> found;  // null: not in the file
        };
        static std::mutex mutex;
        static std::unordered_map<std::string, Cache> caches;
        const std::string path = env;
        struct stat st {};
        // stat runs before the lock; its errno is passed along with the path.
        if (::stat(path.c_str(), &st) != 0) throw IoError("KALVANE_COMPONENTS names a file that cannot be read: " + path, errno, path);
        std::lock_guard lock(mutex);
        Cache& c = caches[path];
        // Nanosecond modification time, so rewrites within one second are still noticed.
        const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        if (c.mtime != mtime || c.size != static_cast<long long>(st.st_size)) {
            // Components handed out before stay valid: the old cache is kept, not freed.
            static std::vector<Cache> retired;
            // Retiring rather than freeing the old cache keeps pointers handed out earlier valid;
            // an empty cache holds none and is simply replaced.
            if (!c.found.empty()) retired.push_back(std::move(c));
            c = Cache{};
            c.mtime = mtime;
            c.size = static_cast<long long>(st.st_size);
        }
        const std::string key(name);
        auto it = c.found.find(key);
        if (it == c.found.end()) {
            auto comp = read_component(path, name);
            // A miss is stored as null so later lookups of that name skip the scan; a read that
            // throws stores nothing and is retried next time.
            it = c.found.emplace(key, comp ? std::make_unique<Component>(std::move(*comp)) : nullptr).first;
        }
        // The pointee lives in its own allocation, so the pointer stays valid after the lock is
        // released and the map rehashes.
        return it->second.get();
    }
    return nullptr;
}

}  // namespace kalvane::prep
