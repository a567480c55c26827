// MDTraj and mdCATH HDF5 readers.
#include "io/hdf5_traj.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Turns a flat x,y,z vector into an (n, 3) float32 array with n = size / 3. For example, 300
// floats give a (100, 3) array.
Ref coords_array(std::vector<float>&& c) {
    auto n = static_cast<npy_intp>(c.size() / 3);
    return to_array(std::move(c), {n, 3}, "coords");
}

// The HDF5 read runs without the lock. The topology lists are copied into the dict next to the
// frame and atom counts.
KALVANE_FUNCTION(parse_mdtraj_h5_metadata, "(path)",
                 "Frame and atom counts of an MDTraj HDF5 trajectory, with a placeholder topology.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_mdtraj_h5_metadata", {"path"});
    std::string path = to_path(path_obj, "path");
    io::MdtrajH5Result r = without_gil([&] { return io::parse_mdtraj_h5_metadata(path); });
    Ref d = new_dict();
    dict_set(d, "num_frames", new_int(static_cast<int64_t>(r.n_frames)));
    dict_set(d, "num_atoms", new_int(static_cast<int64_t>(r.n_atoms)));
    dict_set(d, "atom_names", str_list(r.atom_names));
    dict_set(d, "res_names", str_list(r.res_names));
    // The residue ids are the one integer list; every other topology field is a list of str.
    dict_set(d, "res_ids", int_list(r.res_ids));
    dict_set(d, "chain_ids", str_list(r.chain_ids));
    dict_set(d, "elements", str_list(r.elements));
    return d;
}

// The path and the index are converted to native values before the lock is released for the read.
KALVANE_FUNCTION(parse_mdtraj_h5_frame, "(path, frame_idx)",
                 "One frame of an MDTraj HDF5 trajectory: 'index', 'time' (ps or None) and\n"
                 "'coords' (float32 (n_atoms, 3), Angstrom).") {
    auto [path_obj, idx_obj] = parse_args<2>(args, kwargs, "OO:parse_mdtraj_h5_frame", {"path", "frame_idx"});
    std::string path = to_path(path_obj, "path");
    // frame_idx must convert to a non-negative size_t; to_usize raises with the name "frame_idx"
    // otherwise.
    size_t idx = to_usize(idx_obj, "frame_idx");
    io::MdtrajH5Frame f = without_gil([&] { return io::parse_mdtraj_h5_frame(path, idx); });
    Ref d = new_dict();
    dict_set(d, "index", new_int(static_cast<int64_t>(f.index)));
    // A frame without a stored time gets None rather than a number.
    dict_set(d, "time", f.time ? new_float(*f.time) : none());
    dict_set(d, "coords", coords_array(std::move(f.coords)));
    return d;
}

// Reads only the domain-level metadata and no coordinates, with the lock released.
KALVANE_FUNCTION(parse_mdcath_metadata, "(path)",
                 "Domain id, residues, chains and simulation temperatures of an mdCATH file.") {
    auto [path_obj] = parse_args<1>(args, kwargs, "O:parse_mdcath_metadata", {"path"});
    std::string path = to_path(path_obj, "path");
    io::MdcathDomain m = without_gil([&] { return io::parse_mdcath_metadata(path); });
    Ref d = new_dict();
    dict_set(d, "domain_id", new_str(m.domain_id));
    dict_set(d, "num_residues", new_int(static_cast<int64_t>(m.num_residues)));
    dict_set(d, "resnames", str_list(m.resnames));
    dict_set(d, "chain_ids", str_list(m.chains));
    // The temperatures are returned as strings. These strings are the keys that
    // get_mdcath_replicas and parse_mdcath_frame take.
    dict_set(d, "temperatures", str_list(m.temperatures));
    return d;
}

// Among the readers in this file, this is the one whose failures carry a stage label, "Failed to
// get MDCATH replicas".
KALVANE_FUNCTION(get_mdcath_replicas, "(path, domain_id, temperature)",
                 "Replica names of one temperature of an mdCATH domain.") {
    auto [path_obj, dom_obj, temp_obj] =
        parse_args<3>(args, kwargs, "OOO:get_mdcath_replicas", {"path", "domain_id", "temperature"});
    std::string path = to_path(path_obj, "path");
    std::string dom = to_str(dom_obj, "domain_id");
    std::string temp = to_str(temp_obj, "temperature");
    std::vector<std::string> reps = with_stage("Failed to get MDCATH replicas", [&] {
        return without_gil([&] { return io::get_replicas(path, dom, temp); });
    });
    return str_list(reps);
}

// All five arguments are converted while the lock is held. The domain, temperature and replica
// strings are those reported by the metadata and replica functions.
KALVANE_FUNCTION(parse_mdcath_frame, "(path, domain_id, temperature, replica, frame_idx)",
                 "One frame of an mdCATH replica: 'temperature', 'replica', 'frame_idx' and\n"
                 "'coords' (float32 (n_atoms, 3), Angstrom).") {
    auto [path_obj, dom_obj, temp_obj, rep_obj, idx_obj] =
        parse_args<5>(args, kwargs, "OOOOO:parse_mdcath_frame",
                      {"path", "domain_id", "temperature", "replica", "frame_idx"});
    std::string path = to_path(path_obj, "path");
    std::string dom = to_str(dom_obj, "domain_id");
    std::string temp = to_str(temp_obj, "temperature");
    std::string rep = to_str(rep_obj, "replica");
    size_t idx = to_usize(idx_obj, "frame_idx");
    // The frame is read without the lock. The returned dict echoes the temperature, replica and
    // frame index next to the coordinates.
    io::MdcathFrame f = without_gil([&] { return io::parse_mdcath_frame(path, dom, temp, rep, idx); });
    Ref d = new_dict();
    dict_set(d, "temperature", new_str(f.temperature));
    dict_set(d, "replica", new_str(f.replica));
    dict_set(d, "frame_idx", new_int(static_cast<int64_t>(f.frame_idx)));
    dict_set(d, "coords", coords_array(std::move(f.coords)));
    return d;
}

}  // namespace
}  // namespace kalvane::py
