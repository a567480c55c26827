/*
 * Gives random access to XTC frames through a table of frame start offsets, built lazily: the
 * first call to offsets, frame_count, n_atoms or data_end runs ensure_offsets. It reads the first
 * header's atom count, tries the sidecar, then the legacy offsets file (saved as a sidecar when
 * accepted), and otherwise scans every header and writes a sidecar. check_data_end then measures
 * where the last frame ends. The free functions take a copy of the offsets from a short-lived
 * reader and give each chunk of frames its own decoder, so workers share only the offsets and
 * write to separate output slots. parse_xtc_file instead reads the whole file once, in order,
 * without offsets.
 */
#include "io/xtc_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "geometry/distances.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/units.hpp"

namespace kalvane::io {

namespace {

constexpr const char* kLogTarget = "kalvane::io::xtc_reader";
// XTC and TRR store nanometres; the readers report ångströms.
constexpr float kAngstromPerNm = units::angstrom_per_nm<>;

// Shared by read_frame_at and the parallel workers, so both report a bad frame index the same way.
[[noreturn]] void frame_out_of_range(size_t index, size_t total) {
    throw XtcError("frame index " + std::to_string(index) + " out of bounds (" + std::to_string(total) + " frames)");
}

// Indices 0, stride, 2*stride, ... below total; a stride of 0 is taken as 1. Example: total 10,
// stride 3 reserves (10+2)/3 = 4 and yields 0, 3, 6, 9.
std::vector<size_t> strided(size_t total, size_t stride) {
    if (stride == 0) stride = 1;
    std::vector<size_t> out;
    out.reserve((total + stride - 1) / stride);
    for (size_t i = 0; i < total; i += stride) out.push_back(i);
    return out;
}

// Checks the selection against the first header's atom count before any frame is read; with no
// selection there is nothing to check.
void validate_atoms(const std::optional<std::vector<size_t>>& atoms, size_t natoms) {
    if (!atoms) return;
    for (size_t a : *atoms) {
        if (a >= natoms)
            throw XtcError("atom index " + std::to_string(a) + " out of range for trajectory with " +
                           std::to_string(natoms) + " atoms");
    }
}

// Raised from append_selected, where the bound is the current frame's own atom count rather than
// the first header's.
[[noreturn]] void atom_out_of_range(size_t index, size_t natoms) {
    throw XtcError("atom index " + std::to_string(index) + " out of bounds (" + std::to_string(natoms) + " atoms)");
}

// Appends the selected atoms of `frame`, scaled by `scale`, to `out`.
void append_selected(const XtcFrame& frame, const std::vector<size_t>* atoms, float scale, float* out) {
    // The atom count comes from this frame's positions, so a frame with fewer atoms than the first
    // header still gets its own bounds check.
    const float* p = frame.positions.data();
    size_t natoms = frame.positions.size() / 3;
    if (!atoms) {
        // With no selection every coordinate is copied; the caller must size `out` for all
        // 3*natoms values of this frame.
        for (size_t k = 0; k < 3 * natoms; ++k) out[k] = p[k] * scale;
        return;
    }
    // Output follows the selection order, and an index listed twice is copied twice.
    for (size_t a : *atoms) {
        if (a >= natoms) atom_out_of_range(a, natoms);
        out[0] = p[3 * a] * scale;
        out[1] = p[3 * a + 1] * scale;
        out[2] = p[3 * a + 2] * scale;
        out += 3;
    }
}

}  // namespace

// ------------------------------------------------------------------ reader

XtcReader::XtcReader(const std::string& path)
    : path_(path), decoder_(io_errors([&] { return XtcDecoder(path); })) {}

uint32_t XtcReader::first_header_natoms() {
    // Rewinding before and after leaves the decoder at the file start, which the scan and later
    // seeks expect.
    decoder_.rewind();
    XtcHeader h = decoder_.read_header();
    decoder_.rewind();
    return h.natoms;
}

bool XtcReader::try_sidecar(const FileMetadata& meta, uint32_t natoms) {
    auto cache = OffsetCache::load(OffsetCache::sidecar_path(path_));
    // The record must pass all three checks (readable, matching the file as it is now, plausible
    // offsets); any failure falls through to the legacy file.
    if (!cache || !cache->matches(meta, natoms) || !offsets_plausible(cache->offsets, meta.size)) return false;
    natoms_ = static_cast<size_t>(cache->natoms);
    offsets_ = std::move(cache->offsets);
    source_ = OffsetSource::Sidecar;
    return true;
}

bool XtcReader::try_legacy(const FileMetadata& meta, uint32_t natoms) {
    std::string legacy = legacy_offsets_path(path_);
    std::optional<std::vector<uint64_t>> offsets = load_legacy_offsets(legacy, meta, natoms);
    if (!offsets) return false;
    // from_metadata takes its vector by value, so *offsets is copied here; the original is still
    // needed because it is moved into offsets_ below.
    OffsetCache cache = OffsetCache::from_metadata(meta, natoms, *offsets);
    try {
        cache.store(path_);
        LOG_INFO(kLogTarget, "Imported MDAnalysis offset cache ", legacy, " \u2192 ",
                 OffsetCache::sidecar_path(path_));
    } catch (const Error& e) {
        // A sidecar that cannot be written is only logged at debug level; the imported offsets are
        // still used.
        LOG_DEBUG(kLogTarget, "could not write offsets sidecar: ", e.what());
    }
    natoms_ = natoms;
    offsets_ = std::move(*offsets);
    source_ = OffsetSource::Legacy;
    return true;
}

void XtcReader::ensure_offsets() {
    // Offsets are computed once per reader; every later call returns immediately.
    if (offsets_) return;
    io_errors([&] {
        uint32_t natoms = first_header_natoms();
        FileMetadata meta = decoder_.file().metadata();
        // Order of preference: sidecar, then legacy file, then a full scan. check_data_end runs
        // whichever source supplied the offsets.
        if (!try_sidecar(meta, natoms) && !try_legacy(meta, natoms)) scan_and_cache_offsets();
        check_data_end();
    });
}

void XtcReader::check_data_end() {
    // Requires offsets_ to be set, so it is called only from ensure_offsets.
    const std::vector<uint64_t>& offsets = *offsets_;
    const uint64_t size = decoder_.file().metadata().size;
    data_end_ = 0;
    if (!offsets.empty()) {
        // The end of the last frame, from its header alone. A last frame that cannot even
        // be located is reported when it is read.
        try {
            decoder_.file().seek(offsets.back());
            // skip_positions returns the offset just past the last frame's coordinate data,
            // measured from that frame's header alone.
            data_end_ = decoder_.skip_positions(decoder_.read_header());
        } catch (const Error&) {
            // Setting the end to the file size suppresses the warning here; the error shows up
            // when that frame is read.
            data_end_ = size;
        }
        decoder_.rewind();
    }
    // With no frames, data_end_ stays 0, so any non-empty file triggers the warning.
    if (data_end_ < size) LOG_WARN(kLogTarget, cut_short_message("XTC", path_, offsets.size(), data_end_, size));
}

uint64_t XtcReader::data_end() {
    ensure_offsets();
    return data_end_;
}

void XtcReader::drop_trailing_frame_if_truncated(std::vector<uint64_t>& offsets) {
    if (offsets.empty()) return;
    bool ok = true;
    try {
        XtcFrame f;
        decoder_.file().seek(offsets.back());
        // The whole frame is decoded, not just its header, so a last frame whose coordinate data
        // is cut short fails here.
        decoder_.read_frame_into(f);
    } catch (const Error&) {
        ok = false;
    }
    decoder_.rewind();
    // Only the last entry can be incomplete, because the scan stops at the first end of file.
    if (!ok) offsets.pop_back();
}

void XtcReader::scan_and_cache_offsets() {
    io_errors([&] {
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
        // Each frame starts where the previous one ends, so the offsets are 0 followed by every
        // end except the last. Example: ends {100, 220, 330} give offsets {0, 100, 220}.
        if (!ends.empty()) offsets.insert(offsets.end(), ends.begin(), ends.end() - 1);
        drop_trailing_frame_if_truncated(offsets);

        // Metadata is read after the scan, so the sidecar records the size and time stamp that
        // were scanned.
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
    // The reference lives inside this reader; callers that outlive the reader copy the vector, as
    // the parallel flows do.
    return *offsets_;
}

size_t XtcReader::frame_count() { return offsets().size(); }

size_t XtcReader::n_atoms() {
    ensure_offsets();
    return natoms_.value_or(0);
}

void XtcReader::read_frame_at(size_t index, XtcFrame& frame) {
    const auto& offs = offsets();
    // The bound is checked before seeking, so the decoder never seeks past the table.
    if (index >= offs.size()) frame_out_of_range(index, offs.size());
    io_errors([&] {
        // One decoder is shared by all reads from this reader, so calls on one reader must not
        // overlap.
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
    // With no selection, the positions are returned whole and unscaled, still in nanometres.
    if (!atom_indices) return frame.positions;
    std::vector<float> out(atom_indices->size() * 3);
    // A scale of 1.0 keeps nanometres, as SelectedFrame documents.
    append_selected(frame, atom_indices, 1.0f, out.data());
    return out;
}

void frame_to_angstroms(XtcFrame& frame) {
    for (float& v : frame.positions) v *= kAngstromPerNm;
    // All nine box values are scaled, not just the diagonal.
    for (float& v : frame.box) v *= kAngstromPerNm;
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
    // Example: n = 10 with 2 workers gives chunks = min(10, 8) = 8 and per = 2; recomputing gives
    // 5 chunks, so no task gets an empty range.
    size_t chunks = std::min(n, workers * 4);
    size_t per = (n + chunks - 1) / chunks;
    chunks = (n + per - 1) / per;
    util::parallel_for(chunks, [&](size_t c) {
        size_t lo = c * per, hi = std::min(n, lo + per);
        // Each chunk opens its own decoder on first use, so chunks never share a file position.
        std::optional<XtcDecoder> decoder;
        XtcFrame frame;
        for (size_t k = lo; k < hi; ++k) {
            size_t idx = frame_indices[k];
            if (idx >= offsets.size()) frame_out_of_range(idx, offsets.size());
            io_errors([&] {
                if (!decoder) decoder.emplace(path, 1 << 16);
                decoder->file().seek(offsets[idx]);
                decoder->read_frame_into(frame);
            });
            // k is the position within frame_indices, so each result lands in its own slot
            // whatever chunk read it. The frame object is reused across the chunk, so body must
            // copy anything it keeps.
            body(frame, k);
        }
    });
}

}  // namespace

std::vector<SelectedFrame> read_frames_parallel(const std::string& path, const std::vector<size_t>& frame_indices,
                                                const std::vector<size_t>* atom_indices) {
    // The offsets are copied before the temporary reader is destroyed at the end of this
    // statement.
    std::vector<uint64_t> offsets = XtcReader(path).offsets();
    std::vector<SelectedFrame> out(frame_indices.size());
    for_frames_parallel(path, offsets, frame_indices, [&](const XtcFrame& f, size_t k) {
        out[k].positions = select_positions(f, atom_indices);
        out[k].box = f.box;
        out[k].time = f.time;
    });
    return out;
}

// ------------------------------------------------------------------ distograms

namespace {
// Distance rows of the requested frames written into `out` (n_pairs per frame).
void distogram_into(const std::string& path, const std::vector<uint64_t>& offsets,
                    const std::vector<size_t>& frame_indices, const std::vector<size_t>& atom_indices, float* out) {
    size_t m = atom_indices.size();
    // One distance per unordered pair: m = 4 atoms give 4*3/2 = 6 values per frame; fewer than 2
    // atoms give none.
    size_t pairs = m < 2 ? 0 : m * (m - 1) / 2;
    for_frames_parallel(path, offsets, frame_indices, [&](const XtcFrame& f, size_t k) {
        std::vector<float> sel(3 * m);
        append_selected(f, &atom_indices, kAngstromPerNm, sel.data());
        // Only the diagonal entries (indices 0, 4 and 8) of the 3x3 box are passed to the distance
        // kernel, scaled to ångströms.
        std::array<float, 3> box = {f.box[0] * kAngstromPerNm, f.box[4] * kAngstromPerNm, f.box[8] * kAngstromPerNm};
        // Frame k writes the row starting at k*pairs, so workers never write to the same values.
        geometry::pairwise_distances_mic_into(sel.data(), m, &box, out + k * pairs);
    });
}
}  // namespace

std::vector<std::vector<float>> read_xtc_distogram_parallel(const std::string& path,
                                                            const std::vector<size_t>& frame_indices,
                                                            const std::vector<size_t>& atom_indices) {
    size_t m = atom_indices.size();
    size_t pairs = m < 2 ? 0 : m * (m - 1) / 2;
    // One flat buffer is filled in parallel, then cut into per-frame rows of `pairs` values.
    std::vector<float> flat(frame_indices.size() * pairs);
    distogram_into(path, XtcReader(path).offsets(), frame_indices, atom_indices, flat.data());
    std::vector<std::vector<float>> rows(frame_indices.size());
    for (size_t k = 0; k < rows.size(); ++k)
        rows[k].assign(flat.begin() + static_cast<ptrdiff_t>(k * pairs),
                       flat.begin() + static_cast<ptrdiff_t>((k + 1) * pairs));
    return rows;
}

// ------------------------------------------------------------------ flows

size_t xtc_frame_count(const std::string& path) {
    // Constructing the reader is enough to open the file; frame_count then finds the offsets,
    // possibly writing a sidecar.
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
    // per_frame uses the first header's atom count and only sizes the reservation; each frame
    // appends as many values as it actually has.
    size_t per_frame = 3 * (atoms ? atoms->size() : natoms);
    reserve_large(out.coordinates, frames.size() * per_frame);
    out.box_vectors.reserve(frames.size() * 9);
    out.times.reserve(frames.size());
    XtcFrame frame;
    size_t last = 0;
    for (size_t idx : frames) {
        // One frame object serves every read, and frames are read in index order through the
        // single decoder.
        reader.read_frame_at(idx, frame);
        size_t count = 3 * (sel ? sel->size() : frame.positions.size() / 3);
        size_t at = out.coordinates.size();
        out.coordinates.resize(at + count);
        append_selected(frame, sel, kAngstromPerNm, out.coordinates.data() + at);
        for (float b : frame.box) out.box_vectors.push_back(b * kAngstromPerNm);
        out.times.push_back(frame.time);
        last = count;
    }
    out.num_frames = frames.size();
    // num_atoms comes from the last frame read. Example: if the last frame has 12 atoms and no
    // selection, last = 36 and num_atoms = 12.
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
    // Pre-sizing gives each frame a fixed slot at k*per_frame, so workers can write without
    // locking.
    out.coordinates.resize(frames.size() * per_frame);
    out.box_vectors.resize(frames.size() * 9);
    out.times.resize(frames.size());
    // Frames whose atom count differs from the first header's are kept aside.
    std::vector<std::vector<float>> odd(frames.size());
    // Atomic because any worker may set it concurrently.
    std::atomic<bool> any_odd{false};
    for_frames_parallel(path, offsets, frames, [&](const XtcFrame& f, size_t k) {
        // With a selection, count is always 3 times the selection size, so odd frames arise only
        // without one.
        size_t count = sel ? 3 * sel->size() : f.positions.size();
        if (count == per_frame) {
            append_selected(f, sel, kAngstromPerNm, out.coordinates.data() + k * per_frame);
        } else {
            odd[k].resize(count);
            append_selected(f, sel, kAngstromPerNm, odd[k].data());
            any_odd = true;
        }
        for (size_t b = 0; b < 9; ++b) out.box_vectors[9 * k + b] = f.box[b] * kAngstromPerNm;
        out.times[k] = f.time;
    });
    if (any_odd) {
        std::vector<float> joined;
        for (size_t k = 0; k < frames.size(); ++k) {
            // Frames are rejoined in frame order, taking odd[k] where it was filled and the fixed
            // slot otherwise. Example: with per_frame 30 and frame 2 holding 12 atoms, joined gets
            // 30, 30, 36, ... values.
            if (!odd[k].empty() || per_frame == 0)
                joined.insert(joined.end(), odd[k].begin(), odd[k].end());
            else
                joined.insert(joined.end(), out.coordinates.begin() + static_cast<ptrdiff_t>(k * per_frame),
                              out.coordinates.begin() + static_cast<ptrdiff_t>((k + 1) * per_frame));
        }
        // As in read_xtc_lazy, num_atoms reflects the last frame.
        size_t last = odd.back().empty() ? per_frame : odd.back().size();
        out.coordinates = std::move(joined);
        out.num_atoms = last / 3;
    } else {
        // With no odd frames every frame has per_frame values.
        out.num_atoms = frames.empty() ? 0 : per_frame / 3;
    }
    return out;
}

std::vector<float> read_xtc_ca_distogram(const std::string& path, const std::vector<size_t>& atoms, size_t stride,
                                         size_t* n_frames) {
    // Both checks run before the file is opened. The atom limit bounds the row length: 10000 atoms
    // would give 49,995,000 pairs per frame.
    if (atoms.empty()) throw XtcError("atom_indices must not be empty");
    if (atoms.size() > kMaxDistogramAtoms)
        throw XtcError("atom_indices has " + std::to_string(atoms.size()) + " entries, exceeding the maximum of " +
                       std::to_string(kMaxDistogramAtoms) + " (n_pairs grows quadratically with atom count)");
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
    size_t m = atoms.size();
    // m is at least 1 here, so m - 1 cannot wrap.
    size_t pairs = m * (m - 1) / 2;
    std::vector<float> out;
    reserve_large(out, frames.size() * pairs);
    // Pre-sized so distogram_into can write each frame's row in place.
    out.resize(frames.size() * pairs);
    distogram_into(path, offsets, frames, atoms, out.data());
    *n_frames = frames.size();
    return out;
}

XtcTrajectory parse_xtc_file(const std::string& path) {
    return io_errors([&] {
        XtcDecoder decoder(path, 1 << 16);
        uint64_t data_end = 0;
        // read_all_frames reports where the complete frames end, so a file cut short inside a
        // frame keeps its whole frames and is reported below.
        std::vector<XtcFrame> frames = decoder.read_all_frames(&data_end);
        const uint64_t size = decoder.file().metadata().size;
        if (data_end < size) LOG_WARN(kLogTarget, cut_short_message("XTC", path, frames.size(), data_end, size));
        XtcTrajectory t;
        t.num_frames = frames.size();
        // The atom count comes from the first frame; each coords entry keeps its own frame's
        // length.
        t.num_atoms = frames.empty() ? 0 : frames.front().positions.size() / 3;
        t.coords.reserve(frames.size());
        for (XtcFrame& f : frames) {
            // Converted in place before the positions are moved out, so coords and box_vectors are
            // in ångströms.
            frame_to_angstroms(f);
            t.coords.push_back(std::move(f.positions));
            t.times.push_back(f.time);
            t.box_vectors.push_back(f.box);
        }
        return t;
    });
}

}  // namespace kalvane::io
