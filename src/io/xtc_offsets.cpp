/*
 * Keeps a sidecar record of frame byte offsets so that a trajectory need not be scanned again.
 * OffsetCache writes its magic, version, the trajectory's modification time and size, the atom
 * count and the offsets as little-endian integers. load parses the record back, matches compares
 * it with the trajectory's current metadata, and store writes it through a uniquely named
 * temporary file that is renamed over the sidecar. An older NPZ record beside the trajectory is
 * accepted only when its size and atom count agree and its offsets pass offsets_plausible.
 */
#include "io/xtc_offsets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "io/npz.hpp"

namespace kalvane::io {

namespace {

// Appends the low `bytes` bytes of v, least significant first: put_le(out, 0x0102, 2) appends 02
// then 01.
void put_le(std::vector<unsigned char>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Reads from the last byte down, so p[bytes−1] ends up most significant.
uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Times before the epoch become 0 s 0 ns because the record holds unsigned seconds; matches
// applies the same mapping, so such files still compare equal.
std::pair<uint64_t, uint32_t> epoch_time(const FileMetadata& meta) {
    if (meta.mtime_secs < 0) return {0, 0};
    return {static_cast<uint64_t>(meta.mtime_secs), meta.mtime_nanos};
}

}  // namespace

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

// The fixed fields take 4 + 2 + 8 + 4 + 8 + 8 + 8 = 42 bytes, followed by 8 bytes per offset; a
// record with two offsets is 58 bytes.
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
        // The header read above succeeded, so the file holds at least kHeaderSize bytes and the
        // subtraction cannot wrap.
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

// Every field must agree down to the nanosecond, so any change to the trajectory's size or
// modification time invalidates the record.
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
    // Each name mixes the process id, random bits and a process-wide counter, and O_EXCL with
    // O_NOFOLLOW refuses any name that already exists. Up to 64 names are tried, and only EEXIST
    // leads to another try.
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
        if (fd < 0 && errno != EEXIST) throw_os_error(errno, temp);
    }
    if (fd < 0) throw_os_error(EEXIST, target);

    // Closes the descriptor if it is still open, removes the partial temporary file and throws, so
    // no half-written file is left behind.
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw_os_error(err, temp);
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
    // close is checked because a write error may only be reported there. The rename then replaces
    // the sidecar in one step, so a reader sees either the old record or the new one.
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
}

// The archive sits beside the trajectory under a leading dot: "run/traj.xtc" gives
// "run/.traj.xtc_offsets.npz", and "traj.xtc" gives ".traj.xtc_offsets.npz".
std::string legacy_offsets_path(const std::string& trajectory) {
    size_t slash = trajectory.rfind('/');
    if (slash == std::string::npos) return "." + trajectory + "_offsets.npz";
    return trajectory.substr(0, slash + 1) + "." + trajectory.substr(slash + 1) + "_offsets.npz";
}

std::optional<std::vector<uint64_t>> load_legacy_offsets(const std::string& legacy, const FileMetadata& meta,
                                                         uint64_t natoms) {
    try {
        NpzArchive archive(legacy);
        auto arr = archive.array("offsets");
        // Only a one-dimensional, C-ordered array of little-endian int64 is accepted, and its byte
        // count must equal its length times 8.
        if (!arr || arr->descr != "<i8" || arr->shape.size() != 1 || arr->fortran_order ||
            arr->data.size() != arr->shape[0] * 8)
            return std::nullopt;
        auto size = npz_scalar_as_u64(archive, "size");
        auto n = npz_scalar_as_u64(archive, "n_atoms");
        if (!size || !n || *n != natoms || *size != meta.size) return std::nullopt;
        std::vector<uint64_t> offsets(static_cast<size_t>(arr->shape[0]));
        // An empty array has no buffer to copy from (a null source is undefined even for 0 bytes).
        if (!offsets.empty()) std::memcpy(offsets.data(), arr->data.data(), offsets.size() * 8);  // little-endian host
        if (!offsets_plausible(offsets, meta.size)) return std::nullopt;
        return offsets;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// An empty list passes. Otherwise the first offset must be 0, and each offset must be inside the
// file and strictly greater than the one before: {0, 100, 250} passes for a 300-byte file, while
// {0, 300} fails.
bool offsets_plausible(const std::vector<uint64_t>& offsets, uint64_t file_size) {
    if (!offsets.empty() && offsets.front() != 0) return false;
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] >= file_size) return false;
        if (i > 0 && offsets[i] <= offsets[i - 1]) return false;
    }
    return true;
}

}  // namespace kalvane::io
