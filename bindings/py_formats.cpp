// structure_format: the reader a structure file name calls for, shared with the
// package's Python code so that every entry point chooses alike.
#include "io/structure_format.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

KALVANE_FUNCTION(structure_format, "(path)",
                 "Which structure reader a file name calls for.\n\n"
                 "Returns \"pdb\" (.pdb, .ent), \"mmcif\" (.cif, .mmcif), \"pqr\", \"foldcomp\" (.fcz) or\n"
                 "\"unknown\". The suffix is compared without regard to case, after removing one\n"
                 "trailing \".gz\". The file is not opened.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:structure_format", {"path"});
    std::string path = to_path(path_obj, "path");
    return new_str(io::structure_format_name(io::structure_format(path)));
}

}  // namespace
}  // namespace kalvane::py
