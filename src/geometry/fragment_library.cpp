/*
 * Parses the embedded hydrogen-fragment table from a binary blob and places hydrogens by rotating
 * a fragment's stored geometry onto real atoms. The blob has a 12-byte header ("FRAG", a version,
 * a little-endian record count) followed by records. Each record holds a two-byte element name, a
 * charge, a code, a bond count and that many bond orders, a hydrogen count, then three reference
 * points and the hydrogen points as 32-bit floats. calculate_hydrogen_positions looks up the key,
 * finds the rotation from the fragment's reference vectors to the real ones via a quaternion
 * eigenvector, and applies it to each hydrogen. init_fragment_library builds the process-wide
 * table once; the accessors read it through an atomic pointer.
 */
#include "geometry/fragment_library.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "assets/fragments.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::geometry {

namespace {
constexpr const char* kLog = "kalvane::geometry::fragment_library";

using util::upper;

// A sequential cursor over the blob, starting after the header that from_binary reads directly.
class Reader {
public:
    explicit Reader(std::span<const unsigned char> d) : d_(d) {}
    const unsigned char* take(size_t n, size_t record) {
        // The requested size is compared with the bytes remaining rather than computing pos_ + n,
        // so a large n cannot wrap past the check.
        if (n > d_.size() - pos_)
            throw Error("Record " + std::to_string(record) + " runs past the end of the data");
        const unsigned char* p = d_.data() + pos_;
        pos_ += n;
        return p;
    }
    float f32(size_t record) {
        float v;
        std::memcpy(&v, take(4, record), 4);  // little-endian host
        return v;
    }

private:
    std::span<const unsigned char> d_;
    size_t pos_ = 12;
};

uint32_t u32(const unsigned char* p) {
    // Assembles a little-endian value regardless of host byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Eigenvector of the largest eigenvalue of a symmetric 4x4 matrix (cyclic Jacobi).
std::array<double, 4> dominant_eigenvector(std::array<std::array<double, 4>, 4> a) {
    // v accumulates the rotations, so its columns end up as eigenvectors of the input matrix.
    std::array<std::array<double, 4>, 4> v{};
    for (int i = 0; i < 4; ++i) v[i][i] = 1.0;
    // Each sweep rotates away every off-diagonal pair in turn. It stops when their squared sum is
    // negligible or after 64 sweeps.
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) off += a[p][q] * a[p][q];
        if (off < 1e-30) break;
        for (int p = 0; p < 4; ++p) {
            for (int q = p + 1; q < 4; ++q) {
                if (std::abs(a[p][q]) < 1e-300) continue;
                double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                // Taking the smaller root of the rotation equation keeps the angle at most 45
                // degrees, and the rotation zeroes a[p][q].
                double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
                double c = 1 / std::sqrt(t * t + 1), s = t * c;
                // Rotating columns, then rows, forms J^T A J, which keeps the matrix symmetric.
                for (int k = 0; k < 4; ++k) {
                    double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k) {
                    double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k) {
                    double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    // The diagonal now holds the eigenvalues; the column for the largest is returned.
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (a[i][i] > a[best][best]) best = i;
    return {v[0][best], v[1][best], v[2][best], v[3][best]};
}

std::once_flag g_once;
// Readers load this pointer without touching the once-flag; it stays null until initialisation
// finishes.
std::atomic<const FragmentLibrary*> g_library{nullptr};

}  // namespace

size_t FragmentKeyHash::operator()(const FragmentKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.element);
    auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (uint8_t b : k.bonds) mix(b);
    // Charge and code share one word. Bit 16 makes this value differ from any single bond-order
    // value.
    mix(static_cast<uint8_t>(k.charge) | size_t(static_cast<uint8_t>(k.code)) << 8 | size_t(1) << 16);
    return h;
}

FragmentLibrary FragmentLibrary::from_binary(std::span<const unsigned char> data) {
    // At least the 12 header bytes (magic, version, count) are required.
    if (data.size() <= 11) throw Error("Data too short for header");
    if (std::memcmp(data.data(), "FRAG", 4) != 0) throw Error("Invalid header magic");
    uint32_t version = u32(data.data() + 4);
    if (version != 1) throw Error("Unsupported version: " + std::to_string(version));
    // The count only bounds the loop; if records run out first, Reader throws an error naming the
    // record.
    uint32_t count = u32(data.data() + 8);
    FragmentLibrary lib;
    Reader r(data);
    for (uint32_t n = 0; n < count; ++n) {
        const unsigned char* head = r.take(5, n);
        // The element is two zero-padded bytes. Trailing zeros are trimmed, so a one-letter
        // element keeps one character.
        size_t len = 2;
        while (len > 0 && head[len - 1] == 0) --len;
        FragmentKey key;
        // Upper-cased, as calculate_hydrogen_positions does with the caller's element, so case
        // never affects matching.
        key.element = upper(util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(head), len)));
        key.charge = static_cast<int8_t>(head[2]);
        key.code = static_cast<int8_t>(head[3]);
        uint8_t nbonds = head[4];
        const unsigned char* orders = r.take(nbonds, n);
        key.bonds.assign(orders, orders + nbonds);
        // Sorted so the key does not depend on the order bonds are listed in; lookups sort the
        // same way.
        std::sort(key.bonds.begin(), key.bonds.end());
        uint8_t nh = *r.take(1, n);
        Fragment frag;
        // The three reference points come before the hydrogens, each as x, y, z.
        for (auto& p : frag.reference)
            for (float& c : p) c = r.f32(n);
        frag.hydrogens.resize(nh);
        for (auto& p : frag.hydrogens)
            for (float& c : p) c = r.f32(n);
        // A later record with an equal key replaces the earlier one.
        lib.table_.insert_or_assign(std::move(key), std::move(frag));
    }
    return lib;
}

const Fragment* FragmentLibrary::get(const FragmentKey& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
}

Mat3 kabsch_rotation(const std::array<FVec3, 3>& real, const std::array<FVec3, 3>& fragment) {
    // Correlation S = sum_k f_k t_k^T; the optimal rotation is the unit quaternion
    // maximising q^T N q, N built from S.
    double s[3][3] = {};
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) s[a][b] += double(fragment[k][a]) * double(real[k][b]);
    double sxx = s[0][0], sxy = s[0][1], sxz = s[0][2], syx = s[1][0], syy = s[1][1], syz = s[1][2],
           szx = s[2][0], szy = s[2][1], szz = s[2][2];
    std::array<std::array<double, 4>, 4> n = {{
        {sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
        {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
        {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
        {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz},
    }};
    // The eigenvector of N's largest eigenvalue is the quaternion (w, x, y, z) of the best
    // rotation.
    auto q = dominant_eigenvector(n);
    double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero or NaN norm falls back to the identity rotation.
    if (!(norm > 0)) return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
    Mat3 r;
    // The standard quaternion-to-matrix formula; for a unit quaternion it is a proper rotation, so
    // no reflection results.
    r[0] = {float(w * w + x * x - y * y - z * z), float(2 * (x * y - w * z)), float(2 * (x * z + w * y))};
    r[1] = {float(2 * (x * y + w * z)), float(w * w - x * x + y * y - z * z), float(2 * (y * z - w * x))};
    r[2] = {float(2 * (x * z - w * y)), float(2 * (y * z + w * x)), float(w * w - x * x - y * y + z * z)};
    return r;
}

std::optional<std::vector<FVec3>> calculate_hydrogen_positions(const FragmentLibrary& library,
                                                               std::string_view element, int8_t charge,
                                                               int8_t code, std::vector<uint8_t> bond_orders,
                                                               const FVec3& center,
                                                               const std::array<FVec3, 3>& reference) {
    std::sort(bond_orders.begin(), bond_orders.end());
    FragmentKey key{upper(element), std::move(bond_orders), charge, code};
    const Fragment* frag = library.get(key);
    if (!frag) return std::nullopt;
    std::vector<FVec3> out;
    // A known fragment without hydrogens yields an empty list, which is distinct from nullopt for
    // an unknown key.
    if (frag->hydrogens.empty()) return out;
    std::array<FVec3, 3> t;
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) t[k][a] = reference[k][a] - center[a];
    Mat3 r = kabsch_rotation(t, frag->reference);
    out.reserve(frag->hydrogens.size());
    for (const auto& h : frag->hydrogens) {
        FVec3 p;
        // Rotate each fragment hydrogen, then translate it to the centre.
        for (int a = 0; a < 3; ++a) p[a] = r[a][0] * h[0] + r[a][1] * h[1] + r[a][2] * h[2] + center[a];
        out.push_back(p);
    }
    return out;
}

void init_fragment_library() {
    std::call_once(g_once, [] {
        auto data = assets::fragments_frag();
        LOG_DEBUG(kLog, "init_fragment_library: parsing binary (", data.size(), " bytes)...");
        std::unique_ptr<FragmentLibrary> lib;
        try {
            lib = std::make_unique<FragmentLibrary>(FragmentLibrary::from_binary(data));
            LOG_INFO(kLog, "Loaded fragment library with ", lib->size(), " entries");
        } catch (const Error& e) {
            LOG_WARN(kLog, "Failed to parse embedded fragment library: ", e.what());
            // After a parse error an empty library is still installed, so the accessors then see a
            // non-null pointer.
            lib = std::make_unique<FragmentLibrary>();
        }
        // The release store pairs with the acquire load below, so a reader that sees the pointer
        // also sees the finished table.
        g_library.store(lib.release(), std::memory_order_release);  // lives until exit
    });
}

const FragmentLibrary* fragment_library_if_initialized() { return g_library.load(std::memory_order_acquire); }

const FragmentLibrary& fragment_library_or_empty() {
    if (const FragmentLibrary* lib = fragment_library_if_initialized()) return *lib;
    LOG_WARN(kLog, "Fragment library not initialized, returning empty library");
    // The function-local static is built once, thread-safely, and shared by all callers.
    static const FragmentLibrary empty;
    return empty;
}

}  // namespace kalvane::geometry
