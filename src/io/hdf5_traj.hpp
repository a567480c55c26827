// HDF5 trajectory files: the MDTraj layout (one trajectory per file) and the
// mdCATH layout (domain / temperature / replica groups). Every call opens the
// file, reads what it needs and closes it. Errors are ParseError with the text
// shown to callers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvane::io {

struct MdtrajH5Result {
    size_t n_frames = 0;
    size_t n_atoms = 0;
    std::vector<std::string> atom_names;
    std::vector<std::string> res_names;
    std::vector<int32_t> res_ids;
    std::vector<std::string> chain_ids;
    std::vector<std::string> elements;
};

struct MdtrajH5Frame {
    size_t index = 0;
    std::optional<double> time;
    std::vector<float> coords;  // Angstrom
};

struct MdcathDomain {
    std::string domain_id;
    std::vector<std::string> resnames;
    std::vector<std::string> chains;
    std::vector<std::string> temperatures;
    size_t num_residues = 0;
};

struct MdcathFrame {
    std::string temperature;
    std::string replica;
    std::vector<float> coords;  // Angstrom, as stored
    size_t frame_idx = 0;
};

MdtrajH5Result parse_mdtraj_h5_metadata(const std::string& path);
MdtrajH5Frame parse_mdtraj_h5_frame(const std::string& path, size_t frame_idx);
MdcathDomain parse_mdcath_metadata(const std::string& path);
std::vector<std::string> get_replicas(const std::string& path, const std::string& domain_id,
                                      const std::string& temperature);
MdcathFrame parse_mdcath_frame(const std::string& path, const std::string& domain_id,
                               const std::string& temperature, const std::string& replica, size_t frame_idx);

}  // namespace kalvane::io
