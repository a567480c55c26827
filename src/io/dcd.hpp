// CHARMM/NAMD DCD trajectories: reading (either byte order, unit cells as
// cosines or degrees) and writing (a valid file after every frame).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/xdr.hpp"
#include "util/raw_vector.hpp"

namespace kalvane::io {

struct DcdFrame {
    std::optional<std::array<double, 6>> unit_cell;  // as stored (CHARMM order)
    std::vector<float> coords;                       // x, y, z per atom, Angstrom
};

class DcdReader {
public:
    // Parses the header records and leaves the file at the first frame. Throws DcdError.
    explicit DcdReader(const std::string& path);

    // The next frame, or none when the file holds no further whole frame (it ends
    // before the frame's first byte or inside the frame).
    std::optional<DcdFrame> read_frame();
    // Same, reusing `frame`'s storage; false at the end of the trajectory.
    bool read_frame_into(DcdFrame& frame);
    // Same, writing 3 * n_atoms interleaved coordinates to `coords`.
    bool read_frame_to(float* coords, std::optional<std::array<double, 6>>& unit_cell);

    // Frames [0, count) read with positioned reads (on worker threads for large
    // files) into `coords` (3 * n_atoms per frame) and, with unit cells, `cells`
    // (a, b, c, alpha, beta, gamma per frame). Returns the number of leading frames
    // that were present in whole with correct record markers; later ones are not
    // written. Leaves the read position unchanged.
    size_t read_frames_bulk(size_t count, float* coords, double* cells) const;

    // Positions the reader at frame `index` (counted from the first frame).
    void seek_frame(size_t index) { file_.seek(data_start + index * frame_size); }

    // For a read that ended after `frames_read` whole frames: logs a warning naming the
    // frames read and the byte offset where they end when that is fewer frames than the
    // header gives or, with `to_end` (the file was read to its end), when bytes of an
    // incomplete frame follow them.
    void warn_if_short(size_t frames_read, bool to_end) const;
    int fd() const { return file_.fd(); }

    uint64_t data_start = 0;
    uint64_t frame_size = 0;
    size_t n_frames = 0;
    size_t n_atoms = 0;
    int32_t istart = 0;
    int32_t nsavc = 0;
    float delta = 0.0f;
    int32_t charmm_version = 0;
    bool has_unit_cell = false;
    bool little_endian = true;

private:
    uint32_t u32(const unsigned char* p) const;
    bool unpack_frame(const unsigned char* frame, float* coords, double* cell) const;
    // False when the file holds no whole frame at the read position.
    bool frame_present();
    InputFile file_;
    std::vector<unsigned char> frame_buf_;
    uint64_t known_size_ = 0;
};

struct DcdTrajectory {
    util::RawVector<float> coordinates;  // all frames, concatenated
    std::vector<float> times;
    std::optional<std::vector<double>> unit_cells;  // a, b, c, alpha, beta, gamma per frame
    size_t num_frames = 0;
    size_t num_atoms = 0;
};

// The frames the header gives, or as many whole frames as the file holds when that is
// fewer (with a warning from warn_if_short). Damaged frames are errors.
DcdTrajectory parse_dcd(const std::string& path);

// CHARMM order (A, gamma, B, beta, alpha, C; angles as cosines or degrees) to
// a, b, c, alpha, beta, gamma in degrees.
std::array<double, 6> dcd_cell_to_lengths_angles(const std::array<double, 6>& stored);

class DcdWriter {
public:
    // Creates or truncates the file and writes a header for zero frames. Throws IoError
    // when the file cannot be written.
    DcdWriter(const std::string& path, size_t n_atoms, float delta, bool has_unit_cell);
    ~DcdWriter();
    DcdWriter(const DcdWriter&) = delete;
    DcdWriter& operator=(const DcdWriter&) = delete;

    // Appends a frame (interleaved x, y, z for n_atoms atoms) and updates the
    // header counts, so the file is complete after every call. `cell` is
    // a, b, c, alpha, beta, gamma (degrees) and is written only with unit cells.
    void write_frame(const float* xyz, const std::array<double, 6>* cell);
    void finalize();

    bool is_open() const { return fd_ >= 0; }
    size_t n_atoms() const { return n_atoms_; }
    bool has_unit_cell() const { return has_unit_cell_; }
    size_t frames_written() const { return frames_; }

private:
    void write_all(const void* data, size_t n);
    void write_at(uint64_t offset, const void* data, size_t n);

    std::string path_;
    int fd_ = -1;
    size_t n_atoms_;
    bool has_unit_cell_;
    size_t frames_ = 0;
    std::vector<unsigned char> buffer_;
};

}  // namespace kalvane::io
