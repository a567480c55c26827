// Random access to XTC trajectories: frame offsets (from the sidecar or the legacy
// offsets file of xtc_offsets, else a header scan that refreshes the sidecar), atom
// selection, strided and parallel reading, minimum-image distograms (the kernel is
// geometry/distances) and the flows behind the Python functions. A file whose data
// stops inside a frame keeps its complete frames and is reported with a warning.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/xdr.hpp"
#include "io/xtc.hpp"
#include "io/xtc_offsets.hpp"

namespace kalvane::io {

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
    // Offset where the last complete frame ends (0 without frames); below the file's
    // size when the file is cut short inside a frame.
    uint64_t data_end();

private:
    uint32_t first_header_natoms();
    bool try_sidecar(const FileMetadata& meta, uint32_t natoms);
    bool try_legacy(const FileMetadata& meta, uint32_t natoms);
    void drop_trailing_frame_if_truncated(std::vector<uint64_t>& offsets);
    // Finds where the complete frames end and warns when bytes follow them.
    void check_data_end();

    std::string path_;
    XtcDecoder decoder_;
    std::optional<size_t> natoms_;
    std::optional<std::vector<uint64_t>> offsets_;
    uint64_t data_end_ = 0;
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
