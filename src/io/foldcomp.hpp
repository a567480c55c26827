// Decoder of compressed protein chains (.fcz entries): header, anchors and the
// 8-byte discretised backbone records, rebuilt into N, CA, C atoms with NeRF.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/atom_table.hpp"
#include "core/atomic_system.hpp"
#include "geometry/nerf.hpp"

namespace kalvane::io {

struct FoldCompHeader {
    uint16_t n_residue = 0;
    uint16_t idx_residue = 0;
    uint8_t n_anchor = 0;
    uint8_t chain = 0;  // chain identifier byte, read as a code point
    uint32_t n_side_torsions = 0;  // stored O and side-chain torsions over all residues
    uint32_t len_title = 0;
    std::array<float, 6> mins{};   // phi, psi, omega, N-CA-C, CA-C-N, C-N-CA
    std::array<float, 6> steps{};
};

struct BackboneRecord {
    uint8_t residue_type = 0;  // 0..19 in "ARNDCQEGHILKMFPSTWYV" order, else unknown
    uint16_t omega = 0;
    uint16_t psi = 0;
    uint16_t phi = 0;
    uint8_t ca_c_n = 0;
    uint8_t c_n_ca = 0;
    uint8_t n_ca_c = 0;
};

// The stored Cartesian anchors: residue index and N, CA, C of each anchor residue.
struct FoldCompAnchors {
    std::vector<int32_t> indices;
    std::vector<std::array<geometry::Vec3f, 3>> atoms;
};

BackboneRecord unpack_backbone_record(const uint8_t* b);

// Decodes one entry held in memory. Bytes after the backbone records are ignored.
core::AtomicSystem read_foldcomp_from_reader(std::string_view bytes);
// Reads and decodes a .fcz file.
core::AtomicSystem read_foldcomp(const std::string& path);

// Every atom an entry stores, as a reader's atom table: per residue N, CA, C,
// then O and the side chain rebuilt from their stored torsions (PDB atom order),
// and the terminal OXT after the last residue when the entry carries it. Residue
// numbers count up from the stored first number; the stored per-residue
// confidence (pLDDT for predicted models) is every atom's B-factor.
struct FoldCompAtoms {
    core::RawAtomData atoms;
    std::string sequence;  // one letter per residue, X for an unknown type
};

FoldCompAtoms read_foldcomp_atoms_from_reader(std::string_view bytes);
FoldCompAtoms read_foldcomp_atoms(const std::string& path);

// Rebuilds the backbone. Every segment between consecutive anchors is built
// forward from the start of the segment and backward from the anchor at its end,
// and the two are blended with a weight rising linearly along the segment, so
// the chain does not drift away from the stored anchors. Without a usable anchor
// table the chain is built forward from the first anchor alone.
core::AtomicSystem reconstruct(const FoldCompHeader& header, const std::vector<BackboneRecord>& records,
                               const FoldCompAnchors& anchors);

}  // namespace kalvane::io
