// GROMACS TRR trajectories (single or double precision), read in one pass.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/xdr.hpp"

namespace kalvane::io {

struct TrrFrame {
    std::optional<std::vector<float>> x;  // Angstrom
    std::optional<std::vector<float>> v;  // nm/ps, as stored
    std::optional<std::vector<float>> f;  // kJ/mol/nm, as stored
    bool has_box = false;
    std::array<float, 9> box{};  // Angstrom, row by row
    int32_t step = 0;
    float time = 0.0f;
    size_t natoms = 0;
};

struct TrrTrajectory {
    std::vector<std::vector<float>> positions;
    std::optional<std::vector<std::vector<float>>> velocities;
    std::optional<std::vector<std::vector<float>>> forces;
    std::optional<std::vector<std::array<float, 9>>> box_vectors;
    std::vector<float> times;
    size_t num_frames = 0;
    size_t num_atoms = 0;
};

class TrrReader {
public:
    explicit TrrReader(InputFile& file) : file_(file), xdr_(file) {}
    // The next frame, or none at the end of the trajectory. Throws TrrError for content
    // that is not TRR, and IoFailure for a read that fails (of kind UnexpectedEof when
    // the file ends inside the frame).
    std::optional<TrrFrame> read_frame();

private:
    InputFile& file_;
    XdrReader xdr_;
    std::vector<double> scratch_;
};

// Every complete frame. A file that ends inside a frame keeps the frames before it and
// is reported with a warning (the frames read and the byte offset where they end); one
// that ends inside its first frame is an error.
TrrTrajectory parse_trr(const std::string& path);

}  // namespace kalvane::io
