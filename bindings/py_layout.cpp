// layout_tables: the residue-type alphabet and the atom orders of the 37- and
// 14-slot layouts, straight from the tables the formatters place atoms by, so the
// package's constants cannot drift from what parse_structure returns.
#include "core/chem/residues.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Turns the residue and atom-slot tables of core::chem into a Python dict of str tuples, so Python
// reads the same names the layouts place atoms by. str_tuple makes one tuple from any range of C
// strings, handing each new str to the tuple, which takes over that reference. layout_tables uses
// it for the flat name tables and once per residue type for the 14-slot names, which gives a tuple
// of tuples.
template <typename Range>
Ref str_tuple(const Range& names) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(std::size(names))));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(t.get(), i++, new_str(name).release());
    return t;
}

KALVANE_FUNCTION(layout_tables, "()",
                 "The vocabularies of the residue layouts, as the engine uses them.\n\n"
                 "Returns a dict of tuples of str:\n"
                 "  residue_types  the residue name of each aatype code (index = code; the last is UNK)\n"
                 "  residue_letters  the one-letter code of each aatype code (X for UNK)\n"
                 "  atom37_names   the atom name of each of the 37 slots\n"
                 "  atom14_names   per aatype code, the atom name of each of the 14 slots\n"
                 "                 (\"\" where that residue type has no atom)") {
    parse_args<0>(args, kwargs, ":layout_tables", {});
    namespace chem = core::chem;
    Ref d = new_dict();
    dict_set(d, "residue_types", str_tuple(chem::kRestypeNames));
    Ref letters = check(PyTuple_New(chem::kNumRestypes));
    for (int r = 0; r < chem::kNumRestypes; ++r)
        PyTuple_SET_ITEM(letters.get(), r, new_str(std::string_view(&chem::kRestypeLetters[r], 1)).release());
    dict_set(d, "residue_letters", letters);
    dict_set(d, "atom37_names", str_tuple(chem::kAtom37Names));
    Ref atom14 = check(PyTuple_New(chem::kNumRestypes));
    for (int r = 0; r < chem::kNumRestypes; ++r)
        PyTuple_SET_ITEM(atom14.get(), r, str_tuple(chem::kAtom14Names[r]).release());
    dict_set(d, "atom14_names", atom14);
    return d;
}

}  // namespace
}  // namespace kalvane::py
