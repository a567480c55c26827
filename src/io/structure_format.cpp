#include "io/structure_format.hpp"
#include "util/text.hpp"

#include <cctype>

namespace kalvane::io {
using util::ends_with_ignore_case;

StructureFormat structure_format(std::string_view path) {
    // The directory part cannot hold the suffix; a name such as "x.cif.gz" is chosen
    // by what is left without ".gz" (the readers decompress by content).
    std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
    if (ends_with_ignore_case(name, ".gz")) name.remove_suffix(3);
    if (ends_with_ignore_case(name, ".cif") || ends_with_ignore_case(name, ".mmcif")) return StructureFormat::Mmcif;
    if (ends_with_ignore_case(name, ".pdb") || ends_with_ignore_case(name, ".ent")) return StructureFormat::Pdb;
    if (ends_with_ignore_case(name, ".pqr")) return StructureFormat::Pqr;
    if (ends_with_ignore_case(name, ".fcz")) return StructureFormat::FoldComp;
    return StructureFormat::Unknown;
}

const char* structure_format_name(StructureFormat format) {
    switch (format) {
        case StructureFormat::Pdb: return "pdb";
        case StructureFormat::Mmcif: return "mmcif";
        case StructureFormat::Pqr: return "pqr";
        case StructureFormat::FoldComp: return "foldcomp";
        case StructureFormat::Unknown: break;
    }
    return "unknown";
}

}  // namespace kalvane::io
