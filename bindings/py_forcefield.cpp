// load_forcefield: a force-field XML file -> summary dict of its parameter lists.
#include "forcefield/xml_parser.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Builds a Python list with exactly items.size() slots and fills slot i with one(items[i]), in
// order, so an empty vector gives an empty list. Every list in the summary goes through this, so
// each converter only has to return a new Ref for one element.
template <typename T, typename F>
Ref dict_list(const std::vector<T>& items, F&& one) {
    Ref l = new_list(static_cast<Py_ssize_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) list_set(l, static_cast<Py_ssize_t>(i), one(items[i]));
    return l;
}

// An absent value becomes Python None rather than 0.0. This keeps a residue atom with no charge in
// the file distinct from an atom whose charge is zero.
Ref opt_float(const std::optional<float>& v) { return v ? new_float(*v) : none(); }

// A template so that one converter serves both proper and improper torsions; both types must
// expose class1..class4 and a terms vector of TorsionTerm. Each term becomes its own dict, so a
// torsion with three terms gives a "terms" list of three dicts, each holding periodicity, phase
// and k.
template <typename Torsion>
Ref torsion_dict(const Torsion& t) {
    Ref d = new_dict();
    dict_set(d, "class1", new_str(t.class1));
    dict_set(d, "class2", new_str(t.class2));
    dict_set(d, "class3", new_str(t.class3));
    dict_set(d, "class4", new_str(t.class4));
    dict_set(d, "terms", dict_list(t.terms, [](const forcefield::TorsionTerm& x) {
                 Ref term = new_dict();
                 dict_set(term, "periodicity", new_int(x.periodicity));
                 dict_set(term, "phase", new_float(x.phase));
                 dict_set(term, "k", new_float(x.k));
                 return term;
             }));
    return d;
}

// The counts come first and then the full lists. Each num_* value is the size of the same vector
// that fills the matching list, so num_atom_types equals len(atom_types) in the result.
Ref forcefield_dict(const forcefield::ForceField& ff) {
    Ref d = new_dict();
    dict_set(d, "name", new_str(ff.name));
    // Captures d by reference and widens the size_t count to int64_t for new_int. Each call adds
    // one key.
    auto count = [&](const char* key, size_t n) { dict_set(d, key, new_int(static_cast<int64_t>(n))); };
    count("num_atom_types", ff.atom_types.size());
    count("num_residue_templates", ff.residue_templates.size());
    count("num_harmonic_bonds", ff.harmonic_bonds.size());
    count("num_harmonic_angles", ff.harmonic_angles.size());
    count("num_proper_torsions", ff.proper_torsions.size());
    count("num_improper_torsions", ff.improper_torsions.size());
    count("num_nonbonded_params", ff.nonbonded_params.size());
    count("num_gbsa_obc_params", ff.gbsa_obc_params.size());
    // Only records whether the optional CMAP block was parsed. The cmap_maps and cmap_torsions
    // keys are added further down only when it is present, so callers must check has_cmap before
    // reading them.
    dict_set(d, "has_cmap", new_bool(ff.cmap.has_value()));

    dict_set(d, "atom_types", dict_list(ff.atom_types, [](const forcefield::AtomType& t) {
                 Ref e = new_dict();
                 dict_set(e, "name", new_str(t.name));
                 dict_set(e, "class", new_str(t.class_name));
                 dict_set(e, "element", new_str(t.element));
                 dict_set(e, "mass", new_float(t.mass));
                 return e;
             }));
    // Each template carries its atom and bond counts next to the full atoms and bonds lists. The
    // counts always equal the lengths of those two lists.
    dict_set(d, "residue_templates", dict_list(ff.residue_templates, [](const forcefield::ResidueTemplate& r) {
                 Ref e = new_dict();
                 dict_set(e, "name", new_str(r.name));
                 dict_set(e, "num_atoms", new_int(static_cast<int64_t>(r.atoms.size())));
                 dict_set(e, "num_bonds", new_int(static_cast<int64_t>(r.bonds.size())));
                 dict_set(e, "atoms", dict_list(r.atoms, [](const forcefield::ResidueAtom& a) {
                              Ref ad = new_dict();
                              dict_set(ad, "name", new_str(a.name));
                              dict_set(ad, "type", new_str(a.type));
                              dict_set(ad, "charge", opt_float(a.charge));
                              return ad;
                          }));
                 // A bond is a pair of atom names and becomes a 2-tuple of str. PyTuple_Pack takes
                 // its own references to a and c, so the local Refs can release theirs on return.
                 // check turns a null result into the pending Python error.
                 dict_set(e, "bonds", dict_list(r.bonds, [](const std::pair<std::string, std::string>& b) {
                              Ref a = new_str(b.first), c = new_str(b.second);
                              return check(PyTuple_Pack(2, a.get(), c.get()));
                          }));
                 return e;
             }));
    dict_set(d, "harmonic_bonds", dict_list(ff.harmonic_bonds, [](const forcefield::HarmonicBondParam& b) {
                 Ref e = new_dict();
                 dict_set(e, "class1", new_str(b.class1));
                 dict_set(e, "class2", new_str(b.class2));
                 dict_set(e, "k", new_float(b.k));
                 dict_set(e, "length", new_float(b.length));
                 return e;
             }));
    dict_set(d, "harmonic_angles", dict_list(ff.harmonic_angles, [](const forcefield::HarmonicAngleParam& a) {
                 Ref e = new_dict();
                 dict_set(e, "class1", new_str(a.class1));
                 dict_set(e, "class2", new_str(a.class2));
                 dict_set(e, "class3", new_str(a.class3));
                 dict_set(e, "k", new_float(a.k));
                 dict_set(e, "angle", new_float(a.angle));
                 return e;
             }));
    // The explicit template instantiation is passed as the per-element callable, one for each
    // torsion kind.
    dict_set(d, "proper_torsions", dict_list(ff.proper_torsions, torsion_dict<forcefield::ProperTorsionParam>));
    dict_set(d, "improper_torsions",
             dict_list(ff.improper_torsions, torsion_dict<forcefield::ImproperTorsionParam>));
    dict_set(d, "nonbonded_params", dict_list(ff.nonbonded_params, [](const forcefield::NonbondedParam& p) {
                 Ref e = new_dict();
                 dict_set(e, "atom_type", new_str(p.atom_type));
                 dict_set(e, "charge", new_float(p.charge));
                 dict_set(e, "sigma", new_float(p.sigma));
                 dict_set(e, "epsilon", new_float(p.epsilon));
                 return e;
             }));
    dict_set(d, "gbsa_obc_params", dict_list(ff.gbsa_obc_params, [](const forcefield::GBSAOBCParam& p) {
                 Ref e = new_dict();
                 dict_set(e, "atom_type", new_str(p.atom_type));
                 dict_set(e, "radius", new_float(p.radius));
                 dict_set(e, "scale", new_float(p.scale));
                 return e;
             }));
    // Both CMAP keys are written only inside this branch, so a file without CMAP produces neither
    // key.
    if (ff.cmap) {
        dict_set(d, "cmap_maps", dict_list(ff.cmap->maps, [](const forcefield::CMAPGrid& g) {
                     Ref e = new_dict();
                     // Records the grid size together with the flat energy list exactly as stored
                     // in the grid. No reshaping is done here.
                     dict_set(e, "size", new_int(static_cast<int64_t>(g.size)));
                     dict_set(e, "energies", float_list(g.energies));
                     return e;
                 }));
        dict_set(d, "cmap_torsions", dict_list(ff.cmap->torsions, [](const forcefield::CMAPTorsion& t) {
                     Ref e = new_dict();
                     dict_set(e, "class1", new_str(t.class1));
                     dict_set(e, "type2", new_str(t.class2));
                     dict_set(e, "type3", new_str(t.class3));
                     dict_set(e, "type4", new_str(t.class4));
                     dict_set(e, "class5", new_str(t.class5));
                     dict_set(e, "map_index", new_int(static_cast<int64_t>(t.map_index)));
                     return e;
                 }));
    }
    return d;
}

// The path is converted to a std::string while the lock is held. The parse runs with the lock
// released, and its failures are labelled "Force field parsing failed". The dict is built only
// after without_gil returns, because building it creates Python objects.
KALVANE_FUNCTION(load_forcefield, "(path)",
                 "Read a force-field XML file and summarise its atom types, residue templates and\n"
                 "parameter lists as a dict (values in the file's units).") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:load_forcefield", {"path"});
    std::string path = to_path(path_obj, "path");
    forcefield::ForceField ff = with_stage("Force field parsing failed", [&] {
        // The parser sees only the std::string path, never a Python object, which is why it can
        // run without the interpreter lock.
        return without_gil([&] { return forcefield::parse_forcefield_xml(path); });
    });
    return forcefield_dict(ff);
}

}  // namespace
}  // namespace kalvane::py
