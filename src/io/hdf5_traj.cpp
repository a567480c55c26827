/*
 * Reads HDF5 trajectory files in two layouts through the HDF5 C API. Every public function first
 * creates a Session, which takes the module-wide mutex and turns off the library's automatic error
 * printing. It then opens the file and its objects as Handle wrappers that close them on leaving
 * scope. Because the Session is declared first, it is destroyed last, so every close runs under
 * the lock. Failures throw ParseError with text from the library's error stack, except that
 * operating-system errors on opening are IoError. MDTraj files give frame and atom counts,
 * placeholder topology and single frames converted from nanometres. mdCATH files are walked from
 * domain group down to replica.
 */
#include "io/hdf5_traj.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/units.hpp"

namespace kalvane::io {

namespace {

// The HDF5 library is not guaranteed to be built thread-safe; all calls into
// it from this module are serialised.
std::mutex& hdf5_mutex() {
    // A function-local static, so the mutex is built once on first use, with thread-safe
    // initialisation.
    static std::mutex m;
    return m;
}

[[noreturn]] void fail(const std::string& text) { throw ParseError(text); }

// Text of the current HDF5 error stack: the outermost message, with the
// innermost cause when it differs. Clears the stack.
std::string hdf5_error_text() {
    struct Collect {
        std::string outer, inner;
    } c;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
            // With a downward walk the first entry visited (n == 0) is kept as the outer message.
            // Each visit overwrites inner, so inner ends as the last entry. Returning 0 continues
            // the walk.
            auto* col = static_cast<Collect*>(data);
            std::string text = std::string(e->func_name ? e->func_name : "") + "(): " + (e->desc ? e->desc : "");
            if (n == 0) col->outer = text;
            col->inner = text;
            return 0;
        },
        &c);
    // Clearing the stack keeps this error's entries out of the text of a later failure.
    H5Eclear2(H5E_DEFAULT);
    if (c.outer.empty()) return "unknown HDF5 error";
    if (c.inner != c.outer) return c.outer + " (" + c.inner + ")";
    return c.outer;
}

// Owning HDF5 identifier.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer close) : id_(id), close_(close) {}
    // The source is left at -1, so only the new owner closes the identifier.
    Handle(Handle&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
    Handle& operator=(Handle&& o) noexcept {
        // Swapping hands the target's previous identifier to the source, which closes it when it
        // is destroyed.
        std::swap(id_, o.id_);
        std::swap(close_, o.close_);
        return *this;
    }
    ~Handle() {
        // Failed HDF5 calls return negative identifiers, so a Handle wrapping a failed call, or a
        // default one, closes nothing.
        if (id_ >= 0 && close_) close_(id_);
    }
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_ = -1;
    Closer close_ = nullptr;
};

// Silences the library's automatic error printing while a call runs, and
// serialises access to the library.
class Session {
public:
    // The lock is taken in the member initialiser before the error settings change. Members are
    // destroyed after the destructor body, so the previous handler is restored while the lock is
    // still held.
    Session() : lock_(hdf5_mutex()) {
        H5Eget_auto2(H5E_DEFAULT, &old_fn_, &old_data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~Session() { H5Eset_auto2(H5E_DEFAULT, old_fn_, old_data_); }

private:
    std::lock_guard<std::mutex> lock_;
    H5E_auto2_t old_fn_ = nullptr;
    void* old_data_ = nullptr;
};

Handle open_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) fail("Failed to open HDF5 file: file name contained an unexpected NUL byte");
    // The operating system's verdict first, so that a missing or unreadable file is
    // reported by its cause rather than through the library's error stack.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // err is errno from open or fstat, EISDIR for a directory that opened successfully, or 0. The
    // probe descriptor is closed before HDF5 opens the file itself.
    int err = fd < 0 ? errno : (::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0));
    if (fd >= 0) ::close(fd);
    if (err) throw IoError(err, path).with_prefix("Failed to open HDF5 file");
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) fail("Failed to open HDF5 file: " + hdf5_error_text());
    return Handle(f, H5Fclose);
}

// Opens a dataset; an invalid handle (with the error text) when that fails.
Handle try_open_dataset(hid_t loc, const std::string& name, std::string* error) {
    // The error stack is read and cleared even when error is null, so a failed optional open such
    // as "time" leaves no stale entries.
    hid_t d = H5Dopen2(loc, name.c_str(), H5P_DEFAULT);
    if (d < 0) {
        std::string text = hdf5_error_text();
        if (error) *error = text;
        return Handle();
    }
    return Handle(d, H5Dclose);
}

Handle open_group(hid_t loc, const std::string& name, const std::string& prefix) {
    hid_t g = H5Gopen2(loc, name.c_str(), H5P_DEFAULT);
    if (g < 0) fail(prefix + hdf5_error_text());
    return Handle(g, H5Gclose);
}

std::vector<hsize_t> dataset_shape(hid_t dset) {
    Handle space(H5Dget_space(dset), H5Sclose);
    if (!space.ok()) fail("Failed to read dataset shape: " + hdf5_error_text());
    int nd = H5Sget_simple_extent_ndims(space.get());
    if (nd < 0) fail("Failed to read dataset shape: " + hdf5_error_text());
    std::vector<hsize_t> dims(static_cast<size_t>(nd));
    // A scalar dataspace gives nd == 0 and an empty shape, which every caller rejects as not
    // three-dimensional.
    if (nd > 0) H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    return dims;
}

// Member (link) names of a group, in name order.
bool list_members(hid_t group, std::vector<std::string>& out) {
    out.clear();
    herr_t rc = H5Literate(
        group, H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            return 0;
        },
        &out);
    return rc >= 0;
}

// Reads frame `index` of a (n_frames, n_atoms, 3) float dataset as float32.
std::vector<float> read_frame_slab(hid_t dset, const std::vector<hsize_t>& dims, size_t index) {
    // dims must have three entries, which callers check first. For dims (10, 100, 3) and index 4,
    // the selection starts at {4,0,0} with count {1,100,3}, giving 300 floats. The library
    // converts them to native float32 from the stored float type.
    hsize_t n_atoms = dims[1], width = dims[2];
    std::vector<float> out(static_cast<size_t>(n_atoms * width));
    Handle file_space(H5Dget_space(dset), H5Sclose);
    hsize_t start[3] = {static_cast<hsize_t>(index), 0, 0};
    hsize_t count[3] = {1, n_atoms, width};
    Handle mem_space(H5Screate_simple(3, count, nullptr), H5Sclose);
    if (!file_space.ok() || !mem_space.ok() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(dset, H5T_NATIVE_FLOAT, mem_space.get(), file_space.get(), H5P_DEFAULT, out.data()) < 0)
        fail("Failed to read coordinates: " + hdf5_error_text());
    return out;
}

std::vector<std::string> read_string_dataset(hid_t group, const std::string& name) {
    std::string err;
    Handle d = try_open_dataset(group, name, &err);
    if (!d.ok()) fail("Failed to open dataset '" + name + "': " + err);
    Handle space(H5Dget_space(d.get()), H5Sclose);
    // -1 marks a failed dataspace or extent query and leads to the failure below.
    hssize_t n = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    // Every element is read as an 8-byte, null-padded fixed-length string, so buf holds n * 8
    // bytes plus one spare zero.
    if (n < 0 || !type.ok() || H5Tset_size(type.get(), 8) < 0 || H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0)
        fail("Failed to read dataset '" + name + "': " + hdf5_error_text());
    std::vector<char> buf(static_cast<size_t>(n) * 8 + 1, '\0');
    // An empty dataset skips the read and yields an empty vector.
    if (n > 0 && H5Dread(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0)
        fail("Failed to read dataset '" + name + "': " + hdf5_error_text());
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (hssize_t i = 0; i < n; ++i) {
        std::string s(buf.data() + 8 * i, 8);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

MdtrajH5Result parse_mdtraj_h5_metadata(const std::string& path) {
    Session session;
    Handle file = open_file(path);
    std::string err;
    Handle coords = try_open_dataset(file.get(), "coordinates", &err);
    if (!coords.ok()) fail("Failed to open coordinates dataset: " + err);
    auto dims = dataset_shape(coords.get());
    // Only the coordinates dataset is examined. The topology below is a placeholder: every atom is
    // CA of ALA in chain A, element C, with residue ids 0 to n_atoms - 1.
    if (dims.size() != 3) fail("Expected 3D coordinates, got " + std::to_string(dims.size()) + " dimensions");
    MdtrajH5Result r;
    r.n_frames = static_cast<size_t>(dims[0]);
    r.n_atoms = static_cast<size_t>(dims[1]);
    r.atom_names.assign(r.n_atoms, "CA");
    r.res_names.assign(r.n_atoms, "ALA");
    r.res_ids.resize(r.n_atoms);
    for (size_t i = 0; i < r.n_atoms; ++i) r.res_ids[i] = static_cast<int32_t>(i);
    r.chain_ids.assign(r.n_atoms, "A");
    r.elements.assign(r.n_atoms, "C");
    return r;
}

MdtrajH5Frame parse_mdtraj_h5_frame(const std::string& path, size_t frame_idx) {
    Session session;
    Handle file = open_file(path);
    std::string err;
    Handle coords = try_open_dataset(file.get(), "coordinates", &err);
    if (!coords.ok()) fail("Failed to open coordinates dataset: " + err);
    auto dims = dataset_shape(coords.get());
    if (dims.size() != 3) fail("Expected 3D coordinates, got " + std::to_string(dims.size()) + " dimensions");
    // The "max" in the message is the frame count, one above the highest valid index.
    if (frame_idx >= dims[0])
        fail("Frame index " + std::to_string(frame_idx) + " out of range (max " + std::to_string(dims[0]) + ")");
    MdtrajH5Frame f;
    f.index = frame_idx;
    f.coords = read_frame_slab(coords.get(), dims, frame_idx);
    // Stored values are scaled by the angstrom-per-nanometre factor, because frames are returned
    // in Angstrom.
    for (float& v : f.coords) v *= units::angstrom_per_nm<>;

    // Time is optional. A missing dataset, a failed read or a short time vector leaves f.time
    // empty. The whole time vector is read to pick out one value.
    Handle time = try_open_dataset(file.get(), "time", nullptr);
    if (time.ok()) {
        Handle space(H5Dget_space(time.get()), H5Sclose);
        hssize_t n = space.ok() ? H5Sget_simple_extent_npoints(space.get()) : -1;
        if (n > 0) {
            std::vector<double> t(static_cast<size_t>(n));
            if (H5Dread(time.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.data()) >= 0 &&
                frame_idx < t.size())
                f.time = t[frame_idx];
        }
    }
    // Clears errors left by the optional time reads so they do not appear in a later call's error
    // text.
    H5Eclear2(H5E_DEFAULT);
    return f;
}

MdcathDomain parse_mdcath_metadata(const std::string& path) {
    Session session;
    Handle file = open_file(path);
    std::vector<std::string> root;
    if (!list_members(file.get(), root)) fail("Failed to list file contents: " + hdf5_error_text());
    if (root.empty()) fail("Empty HDF5 file");
    MdcathDomain d;
    // The first root member in name order is taken as the domain, and any other root members are
    // ignored.
    d.domain_id = root.front();
    Handle domain = open_group(file.get(), d.domain_id, "Failed to open domain group: ");
    d.resnames = read_string_dataset(domain.get(), "resname");
    Handle chain = try_open_dataset(domain.get(), "chain", nullptr);
    if (chain.ok()) {
        // The probe handle is released before read_string_dataset opens the same dataset again.
        // Without a chain dataset, each residue name gets chain "A".
        chain = Handle();
        d.chains = read_string_dataset(domain.get(), "chain");
    } else {
        d.chains.assign(d.resnames.size(), "A");
    }
    std::vector<std::string> members;
    if (!list_members(domain.get(), members)) fail("Failed to list domain contents: " + hdf5_error_text());
    // Only members whose names parse as unsigned integers count as temperatures. Link-name order
    // is string order, so "1000" would come before "320".
    for (const auto& m : members)
        if (util::parse_u32(m)) d.temperatures.push_back(m);
    // The residue count is the number of resname entries, and chains are not checked against it.
    d.num_residues = d.resnames.size();
    return d;
}

std::vector<std::string> get_replicas(const std::string& path, const std::string& domain_id,
                                      const std::string& temperature) {
    Session session;
    Handle file = open_file(path);
    Handle domain = open_group(file.get(), domain_id, "Failed to open domain group: ");
    Handle temp = open_group(domain.get(), temperature, "Failed to open temperature group '" + temperature + "': ");
    std::vector<std::string> out;
    // Every link in the temperature group is returned as a replica name, whatever kind of object
    // it is.
    if (!list_members(temp.get(), out)) fail("Failed to list replicas: " + hdf5_error_text());
    return out;
}

MdcathFrame parse_mdcath_frame(const std::string& path, const std::string& domain_id,
                               const std::string& temperature, const std::string& replica, size_t frame_idx) {
    Session session;
    Handle file = open_file(path);
    // The dataset is opened by its full path from the file root, so a missing level is reported as
    // a failure to open coords at that path.
    std::string where = domain_id + "/" + temperature + "/" + replica + "/coords";
    std::string err;
    Handle coords = try_open_dataset(file.get(), where, &err);
    if (!coords.ok()) fail("Failed to open coords dataset at '" + where + "': " + err);
    auto dims = dataset_shape(coords.get());
    if (dims.size() != 3) fail("Expected 3D coords, got " + std::to_string(dims.size()) + " dimensions");
    if (frame_idx >= dims[0])
        fail("Frame " + std::to_string(frame_idx) + " out of range (max " + std::to_string(dims[0]) + ")");
    MdcathFrame f;
    f.temperature = temperature;
    f.replica = replica;
    f.frame_idx = frame_idx;
    // Unlike MDTraj frames, these coordinates are returned as stored, with no unit conversion.
    f.coords = read_frame_slab(coords.get(), dims, frame_idx);
    return f;
}

}  // namespace kalvane::io
