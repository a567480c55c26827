#include "io/xtc_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "io/npz.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::io {

namespace {

constexpr const char* kLogTarget = "kalvane_io::xtc";

// Runs body; I/O failures become XtcError "IO error: {}".
template <typename F>
auto xtc_io(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const IoFailure& e) {
        throw XtcError(std::string("IO error: ") + e.what());
    }
}

[[noreturn]] void frame_out_of_range(size_t index, size_t total) {
    throw XtcError("frame index " + std::to_string(index) + " out of bounds (" + std::to_string(total) + " frames)");
}

void put_le(std::vector<unsigned char>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::pair<uint64_t, uint32_t> epoch_time(const FileMetadata& meta) {
    if (meta.mtime_secs < 0) return {0, 0};
    return {static_cast<uint64_t>(meta.mtime_secs), meta.mtime_nanos};
}

std::vector<size_t> strided(size_t total, size_t stride) {
    if (stride == 0) stride = 1;
    std::vector<size_t> out;
    out.reserve((total + stride - 1) / stride);
    for (size_t i = 0; i < total; i += stride) out.push_back(i);
    return out;
}

void validate_atoms(const std::optional<std::vector<size_t>>& atoms, size_t natoms) {
    if (!atoms) return;
    for (size_t a : *atoms) {
        if (a >= natoms)
            throw XtcError("atom index " + std::to_string(a) + " out of range for trajectory with " +
                           std::to_string(natoms) + " atoms");
    }
}

[[noreturn]] void atom_out_of_range(size_t index, size_t natoms) {
    throw XtcError("atom index " + std::to_string(index) + " out of bounds (" + std::to_string(natoms) + " atoms)");
}

// Appends the selected atoms of `frame`, scaled by `scale`, to `out`.
void append_selected(const XtcFrame& frame, const std::vector<size_t>* atoms, float scale, float* out) {
    const float* p = frame.positions.data();
    size_t natoms = frame.positions.size() / 3;
    if (!atoms) {
        for (size_t k = 0; k < 3 * natoms; ++k) out[k] = p[k] * scale;
        return;
    }
    for (size_t a : *atoms) {
        if (a >= natoms) atom_out_of_range(a, natoms);
        out[0] = p[3 * a] * scale;
        out[1] = p[3 * a + 1] * scale;
        out[2] = p[3 * a + 2] * scale;
        out += 3;
    }
}

}  // namespace

// ------------------------------------------------------------------ sidecar

std::string OffsetCache::sidecar_path(const std::string& trajectory) { return trajectory + ".offsets"; }

OffsetCache OffsetCache::from_metadata(const FileMetadata& meta, uint64_t natoms, std::vector<uint64_t> offsets) {
    OffsetCache c;
    auto [secs, nanos] = epoch_time(meta);
    c.mtime_secs = secs;
    c.mtime_nanos = nanos;
    c.file_size = meta.size;
    c.natoms = natoms;
    c.offsets = std::move(offsets);
    return c;
}

std::vector<unsigned char> OffsetCache::serialize() const {
    std::vector<unsigned char> out;
    out.reserve(kHeaderSize + 8 * offsets.size());
    put_le(out, magic, 4);
    put_le(out, version, 2);
    put_le(out, mtime_secs, 8);
    put_le(out, mtime_nanos, 4);
    put_le(out, file_size, 8);
    put_le(out, natoms, 8);
    put_le(out, offsets.size(), 8);
    for (uint64_t o : offsets) put_le(out, o, 8);
    return out;
}

std::optional<OffsetCache> OffsetCache::load(const std::string& sidecar) {
    try {
        InputFile file(sidecar);
        unsigned char h[kHeaderSize];
        file.read_exact(h, kHeaderSize);
        OffsetCache c;
        c.magic = static_cast<uint32_t>(get_le(h, 4));
        c.version = static_cast<uint16_t>(get_le(h + 4, 2));
        c.mtime_secs = get_le(h + 6, 8);
        c.mtime_nanos = static_cast<uint32_t>(get_le(h + 14, 4));
        c.file_size = get_le(h + 18, 8);
        c.natoms = get_le(h + 26, 8);
        uint64_t count = get_le(h + 34, 8);
        // The offsets must all be present; a count larger than the file is a damaged record.
        uint64_t size = file.metadata().size;
        if (count > (size - kHeaderSize) / 8) return std::nullopt;
        std::vector<unsigned char> raw(static_cast<size_t>(count * 8));
        file.read_exact(raw.data(), raw.size());
        c.offsets.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < c.offsets.size(); ++i) c.offsets[i] = get_le(raw.data() + 8 * i, 8);
        return c;
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool OffsetCache::matches(const FileMetadata& meta, uint64_t expected_natoms) const {
    auto [secs, nanos] = epoch_time(meta);
    return magic == kMagic && version == kVersion && natoms == expected_natoms && file_size == meta.size &&
           mtime_secs == secs && mtime_nanos == nanos;
}

void OffsetCache::store(const std::string& trajectory) const {
    std::vector<unsigned char> bytes = serialize();
    std::string target = sidecar_path(trajectory);

    // A fresh, exclusively created file: nothing planted at a predictable name
    // (a link, a file of someone else's) can be written through.
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        uint64_t salt = (uint64_t(rd()) << 32) ^ rd() ^ counter.fetch_add(1);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%016llx", static_cast<long>(getpid()),
                      static_cast<unsigned long long>(salt));
        temp = target + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) throw_os_error(errno);
    }
    if (fd < 0) throw_os_error(EEXIST);

    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw_os_error(err);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 8192));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<size_t>(w);
    }
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
}

std::string legacy_offsets_path(const std::string& trajectory) {
    size_t slash = trajectory.rfind('/');
    if (slash == std::string::npos) return "." + trajectory + "_offsets.npz";
    return trajectory.substr(0, slash + 1) + "." + trajectory.substr(slash + 1) + "_offsets.npz";
}

// ------------------------------------------------------------------ reader

XtcReader::XtcReader(const std::string& path)
    : path_(path), decoder_(xtc_io([&] { return XtcDecoder(path); })) {}

uint32_t XtcReader::first_header_natoms() {
    decoder_.rewind();
    XtcHeader h = decoder_.read_header();
    decoder_.rewind();
    return h.natoms;
}

namespace {
// Stored offsets are file content like any other: they must start at 0, rise
// strictly and stay inside the file, or the record is ignored and the file scanned.
bool offsets_plausible(const std::vector<uint64_t>& offsets, uint64_t file_size) {
    if (!offsets.empty() && offsets.front() != 0) return false;
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] >= file_size) return false;
        if (i > 0 && offsets[i] <= offsets[i - 1]) return false;
    }
    return true;
}
}  // namespace

bool XtcReader::try_sidecar(const FileMetadata& meta, uint32_t natoms) {
    auto cache = OffsetCache::load(OffsetCache::sidecar_path(path_));
    if (!cache || !cache->matches(meta, natoms) || !offsets_plausible(cache->offsets, meta.size)) return false;
    natoms_ = static_cast<size_t>(cache->natoms);
    offsets_ = std::move(cache->offsets);
    source_ = OffsetSource::Sidecar;
    return true;
}

bool XtcReader::try_legacy(const FileMetadata& meta, uint32_t natoms) {
    std::string legacy = legacy_offsets_path(path_);
    std::vector<uint64_t> offsets;
    try {
        NpzArchive archive(legacy);
        auto arr = archive.array("offsets");
        if (!arr || arr->descr != "<i8" || arr->shape.size() != 1 || arr->fortran_order ||
            arr->data.size() != arr->shape[0] * 8)
            return false;
        auto size = npz_scalar_as_u64(archive, "size");
        auto n = npz_scalar_as_u64(archive, "n_atoms");
        if (!size || !n || *n != natoms || *size != meta.size) return false;
        offsets.resize(static_cast<size_t>(arr->shape[0]));
        // An empty array has no buffer to copy from (a null source is undefined even for 0 bytes).
        if (!offsets.empty()) std::memcpy(offsets.data(), arr->data.data(), offsets.size() * 8);  // little-endian host
        if (!offsets_plausible(offsets, meta.size)) return false;
    } catch (const Error&) {
        return false;
    }
    OffsetCache cache = OffsetCache::from_metadata(meta, natoms, offsets);
    try {
        cache.store(path_);
        LOG_INFO(kLogTarget, "Imported MDAnalysis offset cache ", legacy, " \u2192 ",
                 OffsetCache::sidecar_path(path_));
    } catch (const Error& e) {
        LOG_DEBUG(kLogTarget, "could not write offsets sidecar: ", e.what());
    }
    natoms_ = natoms;
    offsets_ = std::move(offsets);
    source_ = OffsetSource::Legacy;
    return true;
}

void XtcReader::ensure_offsets() {
    if (offsets_) return;
    xtc_io([&] {
        uint32_t natoms = first_header_natoms();
        FileMetadata meta = decoder_.file().metadata();
        if (try_sidecar(meta, natoms)) return;
        if (try_legacy(meta, natoms)) return;
        scan_and_cache_offsets();
    });
}

void XtcReader::drop_trailing_frame_if_truncated(std::vector<uint64_t>& offsets) {
    if (offsets.empty()) return;
    bool ok = true;
    try {
        XtcFrame f;
        decoder_.file().seek(offsets.back());
        decoder_.read_frame_into(f);
    } catch (const Error&) {
        ok = false;
    }
    decoder_.rewind();
    if (!ok) offsets.pop_back();
}

void XtcReader::scan_and_cache_offsets() {
    xtc_io([&] {
        uint32_t natoms = first_header_natoms();
        std::vector<uint64_t> ends;
        for (;;) {
            XtcHeader h;
            try {
                h = decoder_.read_header();
            } catch (const IoFailure& e) {
                if (e.is_eof()) break;
                throw;
            }
            try {
                ends.push_back(decoder_.skip_positions(h));
            } catch (const IoFailure& e) {
                if (e.is_eof()) break;
                throw;
            }
        }
        std::vector<uint64_t> offsets{0};
        if (!ends.empty()) offsets.insert(offsets.end(), ends.begin(), ends.end() - 1);
        drop_trailing_frame_if_truncated(offsets);

        FileMetadata meta = decoder_.file().metadata();
        OffsetCache cache = OffsetCache::from_metadata(meta, natoms, offsets);
        try {
            cache.store(path_);
        } catch (const Error& e) {
            LOG_DEBUG(kLogTarget, "could not write offsets sidecar: ", e.what());
        }
        natoms_ = natoms;
        offsets_ = std::move(offsets);
        source_ = OffsetSource::Scan;
    });
}

const std::vector<uint64_t>& XtcReader::offsets() {
    ensure_offsets();
    return *offsets_;
}

size_t XtcReader::frame_count() { return offsets().size(); }

size_t XtcReader::n_atoms() {
    ensure_offsets();
    return natoms_.value_or(0);
}

void XtcReader::read_frame_at(size_t index, XtcFrame& frame) {
    const auto& offs = offsets();
    if (index >= offs.size()) frame_out_of_range(index, offs.size());
    xtc_io([&] {
        decoder_.file().seek(offs[index]);
        decoder_.read_frame_into(frame);
    });
}

XtcFrame XtcReader::read_frame_at(size_t index) {
    XtcFrame f;
    read_frame_at(index, f);
    return f;
}

// ------------------------------------------------------------------ selection

std::vector<float> select_positions(const XtcFrame& frame, const std::vector<size_t>* atom_indices) {
    if (!atom_indices) return frame.positions;
    std::vector<float> out(atom_indices->size() * 3);
    append_selected(frame, atom_indices, 1.0f, out.data());
    return out;
}

void frame_to_angstroms(XtcFrame& frame) {
    for (float& v : frame.positions) v *= 10.0f;
    for (float& v : frame.box) v *= 10.0f;
}

// ------------------------------------------------------------------ parallel

namespace {

// Splits `n` requested frames into contiguous chunks; each chunk is read by
// one task through its own file handle. body(decoder, position) handles one frame.
template <typename Body>
void for_frames_parallel(const std::string& path, const std::vector<uint64_t>& offsets,
                         const std::vector<size_t>& frame_indices, Body&& body) {
    size_t n = frame_indices.size();
    if (n == 0) return;
    size_t workers = util::num_threads();
    size_t chunks = std::min(n, workers * 4);
    size_t per = (n + chunks - 1) / chunks;
    chunks = (n + per - 1) / per;
    util::parallel_for(chunks, [&](size_t c) {
        size_t lo = c * per, hi = std::min(n, lo + per);
        std::optional<XtcDecoder> decoder;
        XtcFrame frame;
        for (size_t k = lo; k < hi; ++k) {
            size_t idx = frame_indices[k];
            if (idx >= offsets.size()) frame_out_of_range(idx, offsets.size());
            xtc_io([&] {
                if (!decoder) decoder.emplace(path, 1 << 16);
                decoder->file().seek(offsets[idx]);
                decoder->read_frame_into(frame);
            });
            body(frame, k);
        }
    });
}

std::vector<uint64_t> offsets_of(const std::string& path, size_t* natoms) {
    XtcReader reader(path);
    std::vector<uint64_t> offsets = reader.offsets();
    if (natoms) *natoms = reader.n_atoms();
    return offsets;
}

}  // namespace

std::vector<SelectedFrame> read_frames_parallel(const std::string& path, const std::vector<size_t>& frame_indices,
                                                const std::vector<size_t>* atom_indices) {
    std::vector<uint64_t> offsets = offsets_of(path, nullptr);
    std::vector<SelectedFrame> out(frame_indices.size());
    for_frames_parallel(path, offsets, frame_indices, [&](const XtcFrame& f, size_t k) {
        out[k].positions = select_positions(f, atom_indices);
        out[k].box = f.box;
        out[k].time = f.time;
    });
    return out;
}

// ------------------------------------------------------------------ distances

namespace {
// Nearest integer with halves away from zero (the same value as roundf).
inline float round_half_away(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;  // integers already (or not finite)
    float t = static_cast<float>(static_cast<int32_t>(x));
    float diff = x - t;
    if (diff >= 0.5f) t += 1.0f;
    else if (diff <= -0.5f) t -= 1.0f;
    return t;
}

#ifdef __SSE2__
// Four lanes of the same operations, in the same order, with IEEE single
// precision division and square root: results equal the scalar code.
inline __m128 round_half_away4(__m128 x) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 big = _mm_cmpge_ps(_mm_and_ps(x, abs_mask), _mm_set1_ps(8388608.0f));
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    __m128 diff = _mm_sub_ps(x, t);
    __m128 up = _mm_and_ps(_mm_cmpge_ps(diff, _mm_set1_ps(0.5f)), _mm_set1_ps(1.0f));
    __m128 down = _mm_and_ps(_mm_cmple_ps(diff, _mm_set1_ps(-0.5f)), _mm_set1_ps(1.0f));
    t = _mm_sub_ps(_mm_add_ps(t, up), down);
    __m128 nan = _mm_cmpunord_ps(x, x);
    __m128 keep = _mm_or_ps(big, nan);
    return _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, t));
}
#endif

// Distances from point i to points j = i+1..n-1, coordinates in separate arrays.
void row_distances(const float* xs, const float* ys, const float* zs, size_t i, size_t n, const float* L,
                   float* out) {
    const float xi = xs[i], yi = ys[i], zi = zs[i];
    size_t j = i + 1;
#ifdef __SSE2__
    const __m128 vxi = _mm_set1_ps(xi), vyi = _mm_set1_ps(yi), vzi = _mm_set1_ps(zi);
    for (; j + 4 <= n; j += 4) {
        __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs + j), vxi);
        __m128 dy = _mm_sub_ps(_mm_loadu_ps(ys + j), vyi);
        __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs + j), vzi);
        if (L) {
            const __m128 lx = _mm_set1_ps(L[0]), ly = _mm_set1_ps(L[1]), lz = _mm_set1_ps(L[2]);
            dx = _mm_sub_ps(dx, _mm_mul_ps(lx, round_half_away4(_mm_div_ps(dx, lx))));
            dy = _mm_sub_ps(dy, _mm_mul_ps(ly, round_half_away4(_mm_div_ps(dy, ly))));
            dz = _mm_sub_ps(dz, _mm_mul_ps(lz, round_half_away4(_mm_div_ps(dz, lz))));
        }
        __m128 sq = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        _mm_storeu_ps(out + (j - i - 1), _mm_sqrt_ps(sq));
    }
#endif
    for (; j < n; ++j) {
        float dx = xs[j] - xi, dy = ys[j] - yi, dz = zs[j] - zi;
        if (L) {
            dx = dx - L[0] * round_half_away(dx / L[0]);
            dy = dy - L[1] * round_half_away(dy / L[1]);
            dz = dz - L[2] * round_half_away(dz / L[2]);
        }
        out[j - i - 1] = std::sqrt((dx * dx + dy * dy) + dz * dz);
    }
}
}  // namespace

void pairwise_distances_mic_into(const float* p, size_t n, const std::array<float, 3>* box, float* out) {
    bool use_box = false;
    float L[3] = {0, 0, 0};
    if (box) {
        use_box = true;
        for (int k = 0; k < 3; ++k) {
            L[k] = (*box)[static_cast<size_t>(k)];
            if (!(std::isfinite(L[k]) && L[k] > 0.0f)) use_box = false;
        }
    }
    std::vector<float> soa(3 * n);
    float *xs = soa.data(), *ys = xs + n, *zs = ys + n;
    for (size_t i = 0; i < n; ++i) {
        xs[i] = p[3 * i];
        ys[i] = p[3 * i + 1];
        zs[i] = p[3 * i + 2];
    }
    size_t o = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        row_distances(xs, ys, zs, i, n, use_box ? L : nullptr, out + o);
        o += n - i - 1;
    }
}

std::vector<float> pairwise_distances_mic(const std::vector<std::array<float, 3>>& points,
                                          const std::array<float, 3>* box_lengths) {
    size_t n = points.size();
    std::vector<float> out(n < 2 ? 0 : n * (n - 1) / 2);
    pairwise_distances_mic_into(points.empty() ? nullptr : points.front().data(), n, box_lengths, out.data());
    return out;
}

namespace {
// Distance rows of the requested frames written into `out` (n_pairs per frame).
void distogram_into(const std::string& path, const std::vector<size_t>& frame_indices,
                    const std::vector<size_t>& atom_indices, float* out) {
    std::vector<uint64_t> offsets = offsets_of(path, nullptr);
    size_t m = atom_indices.size();
    size_t pairs = m < 2 ? 0 : m * (m - 1) / 2;
    for_frames_parallel(path, offsets, frame_indices, [&](const XtcFrame& f, size_t k) {
        std::vector<float> sel(3 * m);
        append_selected(f, &atom_indices, 10.0f, sel.data());
        std::array<float, 3> box = {f.box[0] * 10.0f, f.box[4] * 10.0f, f.box[8] * 10.0f};
        pairwise_distances_mic_into(sel.data(), m, &box, out + k * pairs);
    });
}
}  // namespace

std::vector<std::vector<float>> read_xtc_distogram_parallel(const std::string& path,
                                                            const std::vector<size_t>& frame_indices,
                                                            const std::vector<size_t>& atom_indices) {
    size_t m = atom_indices.size();
    size_t pairs = m < 2 ? 0 : m * (m - 1) / 2;
    std::vector<float> flat(frame_indices.size() * pairs);
    distogram_into(path, frame_indices, atom_indices, flat.data());
    std::vector<std::vector<float>> rows(frame_indices.size());
    for (size_t k = 0; k < rows.size(); ++k)
        rows[k].assign(flat.begin() + static_cast<ptrdiff_t>(k * pairs),
                       flat.begin() + static_cast<ptrdiff_t>((k + 1) * pairs));
    return rows;
}

// ------------------------------------------------------------------ flows

size_t xtc_frame_count(const std::string& path) {
    XtcReader reader(path);
    return reader.frame_count();
}

size_t xtc_n_atoms(const std::string& path) {
    XtcReader reader(path);
    return reader.n_atoms();
}

XtcFrames read_xtc_lazy(const std::string& path, size_t stride, const std::optional<std::vector<size_t>>& atoms) {
    XtcReader reader(path);
    size_t total = reader.frame_count();
    size_t natoms = reader.n_atoms();
    validate_atoms(atoms, natoms);
    std::vector<size_t> frames = strided(total, stride);
    const std::vector<size_t>* sel = atoms ? &*atoms : nullptr;

    XtcFrames out;
    out.total_frames_on_disk = total;
    size_t per_frame = 3 * (atoms ? atoms->size() : natoms);
    reserve_large(out.coordinates, frames.size() * per_frame);
    out.box_vectors.reserve(frames.size() * 9);
    out.times.reserve(frames.size());
    XtcFrame frame;
    size_t last = 0;
    for (size_t idx : frames) {
        reader.read_frame_at(idx, frame);
        size_t count = 3 * (sel ? sel->size() : frame.positions.size() / 3);
        size_t at = out.coordinates.size();
        out.coordinates.resize(at + count);
        append_selected(frame, sel, 10.0f, out.coordinates.data() + at);
        for (float b : frame.box) out.box_vectors.push_back(b * 10.0f);
        out.times.push_back(frame.time);
        last = count;
    }
    out.num_frames = frames.size();
    out.num_atoms = frames.empty() ? 0 : last / 3;
    return out;
}

XtcFrames read_xtc_parallel(const std::string& path, size_t stride, const std::optional<std::vector<size_t>>& atoms) {
    size_t total, natoms;
    std::vector<uint64_t> offsets;
    {
        XtcReader reader(path);
        total = reader.frame_count();
        natoms = reader.n_atoms();
        offsets = reader.offsets();
    }
    validate_atoms(atoms, natoms);
    std::vector<size_t> frames = strided(total, stride);
    const std::vector<size_t>* sel = atoms ? &*atoms : nullptr;
    size_t per_frame = 3 * (atoms ? atoms->size() : natoms);

    XtcFrames out;
    out.total_frames_on_disk = total;
    out.num_frames = frames.size();
    reserve_large(out.coordinates, frames.size() * per_frame);
    out.coordinates.resize(frames.size() * per_frame);
    out.box_vectors.resize(frames.size() * 9);
    out.times.resize(frames.size());
    // Frames whose atom count differs from the first header's are kept aside.
    std::vector<std::vector<float>> odd(frames.size());
    std::atomic<bool> any_odd{false};
    for_frames_parallel(path, offsets, frames, [&](const XtcFrame& f, size_t k) {
        size_t count = sel ? 3 * sel->size() : f.positions.size();
        if (count == per_frame) {
            append_selected(f, sel, 10.0f, out.coordinates.data() + k * per_frame);
        } else {
            odd[k].resize(count);
            append_selected(f, sel, 10.0f, odd[k].data());
            any_odd = true;
        }
        for (size_t b = 0; b < 9; ++b) out.box_vectors[9 * k + b] = f.box[b] * 10.0f;
        out.times[k] = f.time;
    });
    if (any_odd) {
        std::vector<float> joined;
        for (size_t k = 0; k < frames.size(); ++k) {
            if (!odd[k].empty() || per_frame == 0)
                joined.insert(joined.end(), odd[k].begin(), odd[k].end());
            else
                joined.insert(joined.end(), out.coordinates.begin() + static_cast<ptrdiff_t>(k * per_frame),
                              out.coordinates.begin() + static_cast<ptrdiff_t>((k + 1) * per_frame));
        }
        size_t last = odd.back().empty() ? per_frame : odd.back().size();
        out.coordinates = std::move(joined);
        out.num_atoms = last / 3;
    } else {
        out.num_atoms = frames.empty() ? 0 : per_frame / 3;
    }
    return out;
}

std::vector<float> read_xtc_ca_distogram(const std::string& path, const std::vector<size_t>& atoms, size_t stride,
                                         size_t* n_frames) {
    if (atoms.empty()) throw XtcError("atom_indices must not be empty");
    if (atoms.size() > kMaxDistogramAtoms)
        throw XtcError("atom_indices has " + std::to_string(atoms.size()) + " entries, exceeding the maximum of " +
                       std::to_string(kMaxDistogramAtoms) + " (n_pairs grows quadratically with atom count)");
    size_t total, natoms;
    {
        XtcReader reader(path);
        total = reader.frame_count();
        natoms = reader.n_atoms();
    }
    validate_atoms(atoms, natoms);
    std::vector<size_t> frames = strided(total, stride);
    size_t m = atoms.size();
    size_t pairs = m * (m - 1) / 2;
    std::vector<float> out;
    reserve_large(out, frames.size() * pairs);
    out.resize(frames.size() * pairs);
    distogram_into(path, frames, atoms, out.data());
    *n_frames = frames.size();
    return out;
}

XtcTrajectory parse_xtc_file(const std::string& path) {
    return xtc_io([&] {
        XtcDecoder decoder(path, 1 << 16);
        std::vector<XtcFrame> frames = decoder.read_all_frames();
        XtcTrajectory t;
        t.num_frames = frames.size();
        t.num_atoms = frames.empty() ? 0 : frames.front().positions.size() / 3;
        t.coords.reserve(frames.size());
        for (XtcFrame& f : frames) {
            frame_to_angstroms(f);
            t.coords.push_back(std::move(f.positions));
            t.times.push_back(f.time);
            t.box_vectors.push_back(f.box);
        }
        return t;
    });
}

}  // namespace kalvane::io
