// Where the frames of an XTC trajectory start, kept beside it: the ".offsets" sidecar
// this reader writes (a fixed little-endian record, validated against the trajectory's
// size, modification time and atom count) and the legacy ".npz" offsets file other
// tools leave, which is imported when it matches.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/xdr.hpp"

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

// The offsets of the legacy file at `legacy` when it describes the trajectory as it is
// now (same size, same atom count, plausible offsets); none otherwise, for any reason.
std::optional<std::vector<uint64_t>> load_legacy_offsets(const std::string& legacy, const FileMetadata& meta,
                                                         uint64_t natoms);

// Stored offsets are file content like any other: they must start at 0, rise strictly
// and stay inside the file, or the record is ignored and the file scanned.
bool offsets_plausible(const std::vector<uint64_t>& offsets, uint64_t file_size);

}  // namespace kalvane::io
