// Errors of the TM-align engine: one type, four kinds, fixed display texts.
#pragma once
#include <string>

#include "util/error.hpp"

namespace kalvane::tmalign {

enum class ErrorKind { NoResidues, TopologyMismatch, Io, Parse };

class AlignError : public TmAlignError {
public:
    AlignError(ErrorKind kind, const std::string& text) : TmAlignError(text), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

    // "structure has no residues with a resolved Cα atom"
    static AlignError no_residues();
    // "expected {expected} residues to match the query's topology, found {found}"
    static AlignError topology_mismatch(size_t expected, size_t found);
    // "IO error: {os error text}"
    static AlignError io(int err);
    // "PDB parse error: {message}"
    static AlignError parse(const std::string& message);

private:
    ErrorKind kind_;
};

}  // namespace kalvane::tmalign
