#include "io/foldcomp.hpp"
#include "io/foldcomp_residues.hpp"
#include "util/file.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/log.hpp"

namespace kalvane::io {
namespace {

using geometry::Nerf;
using geometry::Vec3f;

constexpr float kCtoN = 1.3311f;
constexpr float kCAtoC = 1.5281f;
constexpr float kNtoCA = 1.4581f;
constexpr float kProNtoCA = 1.353f;
constexpr uint8_t kProline = 14;

// Little-endian reader over an in-memory entry.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    const uint8_t* take(size_t n) {
        if (pos_ > bytes_.size() || bytes_.size() - pos_ < n) throw IoError("unexpected end of file");
        const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + pos_);
        pos_ += n;
        return p;
    }
    void skip(uint64_t n) {
        if (n > std::numeric_limits<size_t>::max() - pos_)
            throw IoError("invalid seek to a negative or overflowing position");
        pos_ += static_cast<size_t>(n);
    }
    // The bytes not read yet (empty when a skip went past the end).
    std::string_view rest() const { return pos_ < bytes_.size() ? bytes_.substr(pos_) : std::string_view{}; }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
float f32(const uint8_t* p) {
    uint32_t bits = u32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::array<Vec3f, 3> read_anchor(const uint8_t* p) {
    std::array<Vec3f, 3> a;
    for (int atom = 0; atom < 3; ++atom)
        for (int axis = 0; axis < 3; ++axis) a[atom][axis] = f32(p + 4 * (3 * atom + axis));
    return a;
}

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
}

float dist(const Vec3f& a, const Vec3f& b) {
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// An anchor whose atoms are not finite or not bonded like a backbone cannot
// seed a backward build.
bool plausible_anchor(const std::array<Vec3f, 3>& a) {
    for (const auto& p : a)
        for (float x : p)
            if (!std::isfinite(x)) return false;
    float nca = dist(a[0], a[1]), cac = dist(a[1], a[2]);
    return nca > 0.5f && nca < 3.0f && cac > 0.5f && cac < 3.0f;
}

// The anchor residues usable for drift correction: strictly increasing indices
// starting at residue 0 inside the chain, with plausible coordinates. Returns
// how many leading anchors can be used (at least 1, the first anchor).
size_t usable_anchors(const FoldCompAnchors& anchors, size_t n) {
    size_t m = std::min(anchors.indices.size(), anchors.atoms.size());
    if (m < 2 || anchors.indices[0] != 0) return 1;
    for (size_t s = 1; s < m; ++s) {
        int32_t prev = anchors.indices[s - 1], cur = anchors.indices[s];
        if (cur <= prev || static_cast<size_t>(cur) >= n || !plausible_anchor(anchors.atoms[s])) return 1;
    }
    return m;
}

// Decoded angles of one record, degrees.
struct Angles {
    float phi, psi, omega, n_ca_c, ca_c_n, c_n_ca;
};

Angles decode(const FoldCompHeader& h, const BackboneRecord& r) {
    auto v = [&](int q, float k) { return k * h.steps[q] + h.mins[q]; };
    return {v(0, r.phi), v(1, r.psi), v(2, r.omega), v(3, r.n_ca_c), v(4, r.ca_c_n), v(5, r.c_n_ca)};
}

// N-CA length of the residue placed after a residue of type `previous_type`.
// The stored backbone was measured with the proline length keyed to the
// preceding record, so the same pairing is used to rebuild it.
float n_ca_after(uint8_t previous_type) { return previous_type == kProline ? kProNtoCA : kNtoCA; }

// Builds residues k0+1..k1 forward from residue k0's atoms (given in out[0..2]).
void build_forward(const std::vector<Angles>& ang, const std::vector<BackboneRecord>& rec, size_t k0, size_t k1,
                   Vec3f* out) {
    Vec3f a = out[0], b = out[1], c = out[2];
    for (size_t k = k0 + 1; k <= k1; ++k) {
        const Angles& g = ang[k - 1];
        Vec3f n = Nerf::place_atom(a, b, c, kCtoN, g.ca_c_n, g.psi);
        Vec3f ca = Nerf::place_atom(b, c, n, n_ca_after(rec[k - 1].residue_type), g.c_n_ca, g.omega);
        Vec3f cc = Nerf::place_atom(c, n, ca, kCAtoC, g.n_ca_c, g.phi);
        Vec3f* o = out + 3 * (k - k0);
        o[0] = n;
        o[1] = ca;
        o[2] = cc;
        a = n;
        b = ca;
        c = cc;
    }
}

// Builds residues k1-1 down to k0 backward from residue k1's atoms (given in
// out[3 * (k1 - k0) ..]). Dihedrals read the same in both directions.
void build_backward(const std::vector<Angles>& ang, size_t k0, size_t k1, Vec3f* out) {
    Vec3f* last = out + 3 * (k1 - k0);
    Vec3f n = last[0], ca = last[1], c = last[2];
    for (size_t k = k1; k > k0; --k) {
        const Angles& g = ang[k - 1];
        // The N-CA-C angle of residue k-1 sits in the record before it; the
        // first residue has none, and its N is never weighted in (weight 0).
        float n_ca_c = k >= 2 ? ang[k - 2].n_ca_c : g.n_ca_c;
        Vec3f pc = Nerf::place_atom(c, ca, n, kCtoN, g.c_n_ca, g.phi);
        Vec3f pca = Nerf::place_atom(ca, n, pc, kCAtoC, g.ca_c_n, g.omega);
        Vec3f pn = Nerf::place_atom(n, pc, pca, kNtoCA, n_ca_c, g.psi);
        Vec3f* o = out + 3 * (k - 1 - k0);
        o[0] = pn;
        o[1] = pca;
        o[2] = pc;
        n = pn;
        ca = pca;
        c = pc;
    }
}

}  // namespace

BackboneRecord unpack_backbone_record(const uint8_t* b) {
    BackboneRecord r;
    r.residue_type = static_cast<uint8_t>(b[0] >> 3);
    r.omega = static_cast<uint16_t>((b[0] & 7) * 256 + b[1]);
    r.psi = static_cast<uint16_t>(b[2] * 16 + (b[3] >> 4));
    r.phi = static_cast<uint16_t>((b[3] & 15) * 256 + b[4]);
    r.ca_c_n = b[5];
    r.c_n_ca = b[6];
    r.n_ca_c = b[7];
    return r;
}

namespace {

// N, CA, C of every residue (3n points), drift-corrected between anchors.
std::vector<Vec3f> rebuild_backbone(const FoldCompHeader& header, const std::vector<BackboneRecord>& records,
                                    const FoldCompAnchors& anchors) {
    const size_t n = records.size();
    if (n == 0) throw IoError("FoldComp entry has no residues");
    if (anchors.atoms.empty()) throw IoError("FoldComp entry has no anchor");

    std::vector<Angles> ang;
    ang.reserve(n);
    for (const auto& r : records) ang.push_back(decode(header, r));

    std::vector<Vec3f> xyz(3 * n);
    for (int i = 0; i < 3; ++i) xyz[i] = anchors.atoms[0][i];

    const size_t m = usable_anchors(anchors, n);
    std::vector<Vec3f> fwd, bwd;
    for (size_t s = 0; s + 1 < m; ++s) {
        const size_t k0 = static_cast<size_t>(anchors.indices[s]);
        const size_t k1 = static_cast<size_t>(anchors.indices[s + 1]);
        const size_t atoms = 3 * (k1 - k0 + 1);
        fwd.assign(atoms, Vec3f{});
        bwd.assign(atoms, Vec3f{});
        for (int i = 0; i < 3; ++i) {
            fwd[i] = xyz[3 * k0 + i];
            bwd[atoms - 3 + i] = anchors.atoms[s + 1][i];
        }
        build_forward(ang, records, k0, k1, fwd.data());
        build_backward(ang, k0, k1, bwd.data());
        const float total = static_cast<float>(atoms);
        for (size_t t = 0; t < atoms; ++t) {
            const float w = static_cast<float>(t) / total;
            Vec3f& o = xyz[3 * k0 + t];
            for (int axis = 0; axis < 3; ++axis) o[axis] = (1.0f - w) * fwd[t][axis] + w * bwd[t][axis];
        }
    }
    // Residues after the last anchor (or all of them without anchors) continue forward.
    const size_t tail = m >= 2 ? static_cast<size_t>(anchors.indices[m - 1]) : 0;
    if (tail + 1 < n) build_forward(ang, records, tail, n - 1, xyz.data() + 3 * tail);
    return xyz;
}

}  // namespace

core::AtomicSystem reconstruct(const FoldCompHeader& header, const std::vector<BackboneRecord>& records,
                               const FoldCompAnchors& anchors) {
    const std::vector<Vec3f> xyz = rebuild_backbone(header, records, anchors);
    const size_t n = records.size();
    core::AtomicSystem sys;
    sys.coordinates.reserve(9 * n);
    for (const auto& p : xyz) sys.coordinates.insert(sys.coordinates.end(), p.begin(), p.end());
    sys.atom_mask.assign(3 * n, 1.0f);
    sys.atom_names.reserve(3 * n);
    sys.elements.reserve(3 * n);
    std::vector<int32_t> residue_index(3 * n);
    for (size_t k = 0; k < n; ++k) {
        sys.atom_names.insert(sys.atom_names.end(), {"N", "CA", "C"});
        sys.elements.insert(sys.elements.end(), {"N", "C", "C"});
        int32_t number = static_cast<int32_t>(header.idx_residue) + static_cast<int32_t>(k);
        for (int i = 0; i < 3; ++i) residue_index[3 * k + i] = number;
    }
    sys.residue_index = std::move(residue_index);
    sys.chain_index = std::vector<int32_t>(3 * n, 0);
    sys.chain_ids = std::vector<std::string>{utf8_of(header.chain)};
    return sys;
}

namespace {

// One entry split into its parts; the section after the backbone records
// (stored torsions and confidences) is located, not decoded.
struct Entry {
    FoldCompHeader header;
    FoldCompAnchors anchors;
    std::vector<BackboneRecord> records;
    bool has_oxt = false;
    Vec3f oxt{};
    std::string_view rest;
};

Entry parse_entry(std::string_view bytes) {
    Cursor in(bytes);
    if (std::memcmp(in.take(4), "FCMP", 4) != 0) throw IoError("Invalid FoldComp file magic number");
    const uint8_t* h = in.take(72);
    Entry e;
    FoldCompHeader& header = e.header;
    header.n_residue = u16(h + 0);
    header.idx_residue = u16(h + 4);
    header.n_anchor = h[8];
    header.chain = h[9];
    header.n_side_torsions = u32(h + 12);
    header.len_title = u32(h + 20);
    for (int q = 0; q < 6; ++q) {
        header.mins[q] = f32(h + 24 + 4 * q);
        header.steps[q] = f32(h + 48 + 4 * q);
    }
    if (header.n_residue == 0) throw IoError("FoldComp entry has no residues");
    if (header.len_title >= (1u << 31))
        throw IoError("Invalid FoldComp title length: " + std::to_string(header.len_title));

    const uint8_t* idx = in.take(4 * static_cast<size_t>(header.n_anchor));
    for (size_t i = 0; i < header.n_anchor; ++i)
        e.anchors.indices.push_back(static_cast<int32_t>(u32(idx + 4 * i)));
    in.skip(header.len_title);
    // The anchor section always holds room for at least two anchors.
    const size_t slots = std::max<size_t>(header.n_anchor, 2);
    const uint8_t* anchor_bytes = in.take(36 * slots);
    const size_t stored = std::max<size_t>(header.n_anchor, 1);
    for (size_t i = 0; i < stored; ++i) e.anchors.atoms.push_back(read_anchor(anchor_bytes + 36 * i));
    // Terminal-oxygen flag and coordinates.
    e.has_oxt = in.take(1)[0] != 0;
    const uint8_t* oxt = in.take(12);
    for (int axis = 0; axis < 3; ++axis) e.oxt[axis] = f32(oxt + 4 * axis);

    e.records.reserve(header.n_residue);
    const uint8_t* rec = in.take(8 * static_cast<size_t>(header.n_residue));
    for (size_t k = 0; k < header.n_residue; ++k) e.records.push_back(unpack_backbone_record(rec + 8 * k));
    e.rest = in.rest();
    return e;
}

// Stored torsions are one byte each over the full turn: k -> k * 360/255 - 180 degrees.
constexpr float kTorsionStep = 360.0f / 255.0f;

FoldCompAtoms rebuild_atoms(const Entry& e) {
    const std::vector<Vec3f> backbone = rebuild_backbone(e.header, e.records, e.anchors);
    const size_t n = e.records.size();
    size_t needed = 0;
    for (const auto& r : e.records) needed += residue_atoms(r.residue_type).placed.size();
    // The torsion count must agree with the sequence, or the torsions would be
    // read against the wrong atoms.
    if (needed != e.header.n_side_torsions)
        throw IoError("FoldComp entry stores " + std::to_string(e.header.n_side_torsions) +
                      " side-chain torsions but its sequence needs " + std::to_string(needed));
    Cursor in(e.rest);
    const uint8_t* torsion = in.take(needed);
    const uint8_t* scale = in.take(8);
    const float conf_min = f32(scale), conf_step = f32(scale + 4);
    const uint8_t* conf = in.take(n);

    FoldCompAtoms out;
    out.sequence.reserve(n);
    core::RawAtomData& t = out.atoms;
    t.reserve(3 * n + needed + 1);
    const std::string chain = utf8_of(e.header.chain);
    std::array<Vec3f, 16> atoms{};
    auto add = [&](const char* name, const char* res_name, int32_t res_id, float b, const Vec3f& p) {
        core::AtomRecord a;
        a.atom_name = name;
        a.element = std::string(1, name[0]);
        a.res_name = res_name;
        a.chain_id = chain;
        a.serial = static_cast<int32_t>(t.num_atoms + 1);
        a.res_id = res_id;
        a.x = p[0];
        a.y = p[1];
        a.z = p[2];
        a.b_factor = b;
        core::add_atom(t, std::move(a));
    };
    static const char* const kBackbone[3] = {"N", "CA", "C"};
    // The first number is stored in 16 bits; read as two's complement so that
    // chains numbered from below zero (tags) keep their numbers.
    const int32_t first_number = static_cast<int16_t>(e.header.idx_residue);
    for (size_t k = 0; k < n; ++k) {
        const ResidueAtoms& res = residue_atoms(e.records[k].residue_type);
        out.sequence.push_back(res.letter);
        const int32_t res_id = first_number + static_cast<int32_t>(k);
        const float b = conf_min + static_cast<float>(conf[k]) * conf_step;
        for (int i = 0; i < 3; ++i) {
            atoms[i] = backbone[3 * k + i];
            add(kBackbone[i], res.name, res_id, b, atoms[i]);
        }
        for (size_t j = 0; j < res.placed.size(); ++j) {
            const PlacedAtom& p = res.placed[j];
            const float tor = static_cast<float>(*torsion++) * kTorsionStep - 180.0f;
            atoms[3 + j] = Nerf::place_atom(atoms[p.a], atoms[p.b], atoms[p.c], p.bond_length, p.bond_angle, tor);
            add(p.name, res.name, res_id, b, atoms[3 + j]);
        }
        if (k + 1 == n && e.has_oxt) add("OXT", res.name, res_id, b, e.oxt);
    }
    return out;
}

}  // namespace

core::AtomicSystem read_foldcomp_from_reader(std::string_view bytes) {
    const Entry e = parse_entry(bytes);
    return reconstruct(e.header, e.records, e.anchors);
}

FoldCompAtoms read_foldcomp_atoms_from_reader(std::string_view bytes) { return rebuild_atoms(parse_entry(bytes)); }

FoldCompAtoms read_foldcomp_atoms(const std::string& path) {
    std::string data = util::read_file(path);
    return read_foldcomp_atoms_from_reader(data);
}

core::AtomicSystem read_foldcomp(const std::string& path) {
    std::string data = util::read_file(path);
    LOG_DEBUG("kalvane::io::foldcomp", "read ", data.size(), " bytes from ", path);
    return read_foldcomp_from_reader(data);
}

}  // namespace kalvane::io
