/*
 * Reads Amber parameter text into the ForceField model by splitting it into lines and walking its
 * sections in a fixed order with one shared cursor: masses, then bonds, angles, proper torsions
 * and impropers, each ended by a blank line. After that it searches for the MOD4 line and reads
 * Lennard-Jones values up to a blank or END line. Each value is converted on the way, from kcal to
 * kJ, from Angstrom to nm and from degrees to radians. Malformed lines raise ParseError with a
 * one-based line number, and build_indices runs only once every list is filled.
 */
#include "forcefield/amber_parm.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kalvane::forcefield {
namespace {

constexpr double kKcal = units::kj_per_kcal<double>;
constexpr double kDegree = std::numbers::pi / 180.0;
constexpr double kSigmaPerRmin = 2.0 / 1.122462048309373;  // sigma = 2 (R*/2) / 2^(1/6)

// Callers check done() before blank(), because blank() indexes lines[at] without a bounds check.
struct Lines {
    std::vector<std::string_view> lines;
    size_t at = 0;
    bool done() const { return at >= lines.size(); }
    bool blank() const { return util::trim(lines[at]).empty(); }
};

// `line` is the zero-based index into Lines, so the message shows it plus one.
[[noreturn]] void fail(const std::string& name, size_t line, const std::string& what) {
    throw ParseError(name + ": line " + std::to_string(line + 1) + ": " + what);
}

// Atom type names take two columns each, joined by '-'; "X" is the wildcard.
std::vector<std::string> type_key(std::string_view line, size_t count, const std::string& name, size_t at) {
    std::vector<std::string> types;
    for (size_t k = 0; k < count; ++k) {
        const size_t begin = 3 * k;
        // Type k starts at column 3k and takes two columns, with a '-' in the third unless it is
        // the last type; for count 3, "CT-CT-N" has its dashes at columns 2 and 5.
        if (line.size() < begin + 2 || (k + 1 < count && (line.size() < begin + 3 || line[begin + 2] != '-')))
            fail(name, at, "expected " + std::to_string(count) + " atom types joined by '-'");
        std::string t(util::trim(line.substr(begin, 2)));
        types.push_back(t == "X" ? std::string() : t);
    }
    return types;
}

// The whitespace-separated numbers after the type key.
std::vector<double> numbers(std::string_view rest, size_t wanted, const std::string& name, size_t at) {
    std::vector<double> out;
    size_t i = 0;
    // Reads exactly `wanted` tokens and ignores the rest of the line; fewer tokens, or a token
    // that is not a number, fails.
    while (out.size() < wanted) {
        while (i < rest.size() && util::is_space(rest[i])) ++i;
        size_t j = i;
        while (j < rest.size() && !util::is_space(rest[j])) ++j;
        if (i == j) fail(name, at, "expected " + std::to_string(wanted) + " numbers");
        auto v = util::parse_f64(rest.substr(i, j - i));
        if (!v) fail(name, at, "not a number: '" + std::string(rest.substr(i, j - i)) + "'");
        out.push_back(*v);
        i = j;
    }
    return out;
}

}  // namespace

ForceField parse_amber_parm(std::string_view text, const std::string& name) {
    Lines in;
    size_t begin = 0;
    // Using <= makes text that ends in '\n' yield one trailing empty line, and empty text yield a
    // single empty line.
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        in.lines.push_back(line);
        begin = end + 1;
    }
    ForceField ff = ForceField::make(name);
    // Fixed 1-4 scaling factors, whatever the file says: electrostatics times 1/1.2 (about 0.833)
    // and Lennard-Jones times 0.5.
    ff.coulomb14scale = static_cast<float>(1.0 / 1.2);
    ff.lj14scale = 0.5f;
    if (in.done()) fail(name, 0, "empty file");
    in.at = 1;  // title

    // Masses, then one line naming the hydrophilic types.
    for (; !in.done() && !in.blank(); ++in.at) {
        std::string_view line = in.lines[in.at];
        std::string type(util::trim(line.substr(0, std::min<size_t>(2, line.size()))));
        const double mass = numbers(line.substr(std::min<size_t>(2, line.size())), 1, name, in.at)[0];
        AtomType t;
        t.name = type;
        t.class_name = type;
        t.mass = static_cast<float>(mass);
        ff.atom_types.push_back(std::move(t));
    }
    // The mass loop stops on the blank line; stepping two skips that line and the
    // hydrophilic-types line.
    in.at += 2;

    for (; !in.done() && !in.blank(); ++in.at) {
        auto key = type_key(in.lines[in.at], 2, name, in.at);
        auto v = numbers(in.lines[in.at].substr(5), 2, name, in.at);
        // Amber's bond K is the constant in E = K(r - r0)^2, so k is 2K; per Angstrom squared
        // becomes per nm squared by multiplying by 100. For example, K = 317 gives 63400
        // kcal/mol/nm^2 before the conversion to kJ.
        ff.harmonic_bonds.push_back({key[0], key[1], static_cast<float>(2.0 * v[0] * kKcal * 100.0),
                                     static_cast<float>(v[1] / units::angstrom_per_nm<double>)});
    }
    ++in.at;
    for (; !in.done() && !in.blank(); ++in.at) {
        auto key = type_key(in.lines[in.at], 3, name, in.at);
        auto v = numbers(in.lines[in.at].substr(8), 2, name, in.at);
        // As with bonds, K is doubled; 109.5 degrees becomes 1.911 rad.
        ff.harmonic_angles.push_back({key[0], key[1], key[2], static_cast<float>(2.0 * v[0] * kKcal),
                                      static_cast<float>(v[1] * kDegree)});
    }
    ++in.at;
    // Proper torsions: a negative periodicity says that the next line adds a term.
    bool continues = false;
    for (; !in.done() && !in.blank(); ++in.at) {
        auto key = type_key(in.lines[in.at], 4, name, in.at);
        auto v = numbers(in.lines[in.at].substr(11), 4, name, in.at);
        // Values are divisor, barrier, phase and periodicity; the barrier is divided by the
        // divisor, so 1.4 over 9 gives 0.156 kcal/mol.
        if (v[0] == 0) fail(name, in.at, "torsion divisor is zero");
        TorsionTerm term{static_cast<uint32_t>(std::lround(std::fabs(v[3]))), static_cast<float>(v[2] * kDegree),
                         static_cast<float>(v[1] / v[0] * kKcal)};
        // On a line that continues the previous one, its own type key is ignored and the term
        // joins the previous torsion.
        if (continues && !ff.proper_torsions.empty()) {
            ff.proper_torsions.back().terms.push_back(term);
        } else {
            ff.proper_torsions.push_back({key[0], key[1], key[2], key[3], {term}});
        }
        continues = v[3] < 0;
    }
    ++in.at;
    // Impropers name the centre third; the model keeps it first.
    for (; !in.done() && !in.blank(); ++in.at) {
        auto key = type_key(in.lines[in.at], 4, name, in.at);
        auto v = numbers(in.lines[in.at].substr(11), 3, name, in.at);
        ImproperTorsionParam p;
        // Amber writes the central atom third; key[2] becomes class1, and the others keep their
        // relative order.
        p.class1 = key[2];
        p.class2 = key[0];
        p.class3 = key[1];
        p.class4 = key[3];
        // Impropers carry no divisor: the three numbers are barrier, phase and periodicity, and
        // the barrier is used as is.
        p.terms.push_back({static_cast<uint32_t>(std::lround(std::fabs(v[2]))), static_cast<float>(v[1] * kDegree),
                           static_cast<float>(v[0] * kKcal)});
        p.ordering = "amber";
        ff.improper_torsions.push_back(std::move(p));
    }
    // Lennard-Jones values (R*/2 in Angstrom and the well depth in kcal/mol) follow "MOD4 RE".
    while (!in.done() && !util::starts_with(in.lines[in.at], "MOD4")) ++in.at;
    // in.at - 1 is the last line of the text, reported because no line started with MOD4.
    if (in.done()) fail(name, in.at - 1, "no \"MOD4 RE\" Lennard-Jones section");
    for (++in.at; !in.done() && !in.blank() && !util::starts_with(util::trim(in.lines[in.at]), "END"); ++in.at) {
        std::string_view line = util::trim(in.lines[in.at]);
        size_t cut = 0;
        while (cut < line.size() && !util::is_space(line[cut])) ++cut;
        auto v = numbers(line.substr(cut), 2, name, in.at);
        NonbondedParam p;
        p.atom_type = std::string(line.substr(0, cut));
        p.sigma = static_cast<float>(v[0] * kSigmaPerRmin / units::angstrom_per_nm<double>);
        p.epsilon = static_cast<float>(v[1] * kKcal);
        ff.nonbonded_params.push_back(std::move(p));
    }
    // Indices are built only after every list is complete, because later additions would not be
    // indexed.
    ff.build_indices();
    return ff;
}

// The path is passed as the name, so error messages begin with the file path.
ForceField read_amber_parm(const std::string& path) { return parse_amber_parm(util::read_file(path), path); }

}  // namespace kalvane::forcefield
