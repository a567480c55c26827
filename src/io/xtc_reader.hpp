// Random access to XTC trajectories: frame offsets (header scan, persisted in
// a ".offsets" sidecar, or imported from a legacy .npz offsets file), atom
// selection, strided/parallel reading and minimum-image distograms.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/xdr.hpp"
#include "io/xtc.hpp"

namespace kalvane::io {

// The sidecar record next to a trajectory ("<trajectory>.offsets"), little-endian.
struct OffsetCache {
    static constexpr uint32_t kMagic = 0x4B585443;
    static constexpr uint16_t kVersion = 2;
    static constexpr size_t kHeaderSize = 42;

    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    uint64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;
    uint64_t file_size = 0;
    uint64_t natoms = 0;
    std::vector<uint64_t> offsets;

    static std::string sidecar_path(const std::string& trajectory);
    static OffsetCache from_metadata(const FileMetadata& meta, uint64_t natoms, std::vector<uint64_t> offsets);

    std::vector<unsigned char> serialize() const;
    // Decodes a sidecar file; none when it is missing, unreadable or short.
    static std::optional<OffsetCache> load(const std::string& sidecar);
    // True when the record describes the trajectory as it is now.
    bool matches(const FileMetadata& meta, uint64_t natoms) const;
    // Writes the sidecar: a new file created exclusively under a unique name in
    // the same directory, then renamed over the sidecar path. Throws on failure
    // (the temporary file is removed).
    void store(const std::string& trajectory) const;
};

// "<dir>/.<name>_offsets.npz", the offsets file other tools leave beside a trajectory.
std::string legacy_offsets_path(const std::string& trajectory);

class XtcReader {
public:
    enum class OffsetSource { Unset, Sidecar, Legacy, Scan };

    explicit XtcReader(const std::string& path);

    size_t frame_count();
    size_t n_atoms();
    XtcFrame read_frame_at(size_t index);
    void read_frame_at(size_t index, XtcFrame& frame);

    void ensure_offsets();
    void scan_and_cache_offsets();

    const std::vector<uint64_t>& offsets();
    OffsetSource offset_source() const { return source_; }
    const std::string& path() const { return path_; }

private:
    uint32_t first_header_natoms();
    bool try_sidecar(const FileMetadata& meta, uint32_t natoms);
    bool try_legacy(const FileMetadata& meta, uint32_t natoms);
    void drop_trailing_frame_if_truncated(std::vector<uint64_t>& offsets);

    std::string path_;
    XtcDecoder decoder_;
    std::optional<size_t> natoms_;
    std::optional<std::vector<uint64_t>> offsets_;
    OffsetSource source_ = OffsetSource::Unset;
};

struct SelectedFrame {
    std::vector<float> positions;  // nanometres, selection order
    std::array<float, 9> box{};
    float time = 0.0f;
};

// Positions of the given atoms in the given order (all atoms when null).
std::vector<float> select_positions(const XtcFrame& frame, const std::vector<size_t>* atom_indices);
void frame_to_angstroms(XtcFrame& frame);

// Frames in the order of `frame_indices`, each worker reading through its own handle.
std::vector<SelectedFrame> read_frames_parallel(const std::string& path, const std::vector<size_t>& frame_indices,
                                                const std::vector<size_t>* atom_indices);

// n(n-1)/2 distances in upper-triangle row order, minimum image when the box is usable.
std::vector<float> pairwise_distances_mic(const std::vector<std::array<float, 3>>& points,
                                          const std::array<float, 3>* box_lengths);
void pairwise_distances_mic_into(const float* xyz, size_t n, const std::array<float, 3>* box_lengths, float* out);

// One distance row per frame (Angstrom), in frame order.
std::vector<std::vector<float>> read_xtc_distogram_parallel(const std::string& path,
                                                            const std::vector<size_t>& frame_indices,
                                                            const std::vector<size_t>& atom_indices);

// ---- the flows behind the Python functions (coordinates and boxes in Angstrom)
struct XtcFrames {
    size_t num_frames = 0;
    size_t num_atoms = 0;
    std::vector<float> coordinates;  // concatenated frames
    std::vector<float> box_vectors;  // 9 per frame
    std::vector<float> times;
    size_t total_frames_on_disk = 0;
};

size_t xtc_frame_count(const std::string& path);
size_t xtc_n_atoms(const std::string& path);
XtcFrames read_xtc_lazy(const std::string& path, size_t stride, const std::optional<std::vector<size_t>>& atoms);
XtcFrames read_xtc_parallel(const std::string& path, size_t stride, const std::optional<std::vector<size_t>>& atoms);

constexpr size_t kMaxDistogramAtoms = 10000;
// Row-major (n_frames, n_pairs) distances in Angstrom.
std::vector<float> read_xtc_ca_distogram(const std::string& path, const std::vector<size_t>& atoms, size_t stride,
                                         size_t* n_frames);

// One sequential pass over the whole file (no offsets), Angstrom.
struct XtcTrajectory {
    std::vector<std::vector<float>> coords;
    std::vector<float> times;
    std::vector<std::array<float, 9>> box_vectors;
    size_t num_frames = 0;
    size_t num_atoms = 0;
};
XtcTrajectory parse_xtc_file(const std::string& path);

}  // namespace kalvane::io
