// Which reader a structure file name calls for: one case-insensitive rule for every
// entry point (the pipeline, projection, the command line and cluster jobs).
#pragma once
#include <string>
#include <string_view>

namespace kalvane::io {

enum class StructureFormat { Pdb, Mmcif, Pqr, FoldComp, Unknown };

// By suffix, ignoring case and one trailing ".gz": ".pdb", ".ent" -> Pdb; ".cif", ".mmcif"
// -> Mmcif; ".pqr" -> Pqr; ".fcz" -> FoldComp; anything else Unknown.
StructureFormat structure_format(std::string_view path);
// "pdb", "mmcif", "pqr", "foldcomp" or "unknown".
const char* structure_format_name(StructureFormat format);

}  // namespace kalvane::io
