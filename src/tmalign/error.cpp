/*
 * Builds each kind of AlignError with its fixed message text, formatting the residue counts or OS
 * error text into it.
 */
#include "tmalign/error.hpp"

namespace kalvane::tmalign {

AlignError AlignError::no_residues() {
    return AlignError(ErrorKind::NoResidues, "structure has no residues with a resolved C\u03b1 atom");
}

AlignError AlignError::topology_mismatch(size_t expected, size_t found) {
    return AlignError(ErrorKind::TopologyMismatch, "expected " + std::to_string(expected) +
                                                       " residues to match the query's topology, found " +
                                                       std::to_string(found));
}

AlignError AlignError::io(int err) { return AlignError(ErrorKind::Io, "IO error: " + os_error_text(err)); }

AlignError AlignError::parse(const std::string& message) {
    return AlignError(ErrorKind::Parse, "PDB parse error: " + message);
}

}  // namespace kalvane::tmalign
