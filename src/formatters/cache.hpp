// Process-wide cache of formatted structures (least recently used evicted).
// Keys identify the file by a hash of its path together with its size and
// modification time, and the request by format, solvent/hetero flags and the
// requested models, so a changed file or another model selection never hits
// an entry made for something else.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/spec.hpp"

namespace kalvane::formatters {

// Which file a path names and which version of it: the device and inode tell apart
// two files under one name (a relative path after a change of folder, a file
// replaced by another), the status-change time catches a rewrite that kept size and
// modification time (which a writer can set back).
struct FileIdentity {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    // Every field as text, for keys built as strings.
    std::string text() const;
};
// Identity of the file a path names, or nothing when it cannot be stat'ed.
std::optional<FileIdentity> file_identity(const std::string& path);

struct CacheKey {
    uint64_t path_hash = 0;
    FileIdentity file;
    uint64_t models_hash = 0;  // hash of the sorted, distinct requested models; 0 = all models
    uint8_t coord_format = 0;
    bool remove_solvent = false;
    bool include_hetatm = false;
    bool operator==(const CacheKey&) const = default;

    static CacheKey make(std::string_view path, const FileIdentity& file,
                         const std::optional<std::vector<uint32_t>>& models, core::CoordFormat coord_format,
                         bool remove_solvent, bool include_hetatm);
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept;
};

struct CachedStructure {
    std::vector<float> coordinates;
    std::vector<float> atom_mask;
    std::vector<int8_t> aatype;
    std::vector<int32_t> residue_index;
    std::vector<int32_t> chain_index;
    std::optional<std::vector<std::string>> atom_names;
    std::optional<std::array<size_t, 3>> coord_shape;
};

// Unlocked LRU map; the process-wide instance below wraps it in a mutex.
class FormatCache {
public:
    explicit FormatCache(size_t capacity) : capacity_(capacity) {}
    const CachedStructure* get(const CacheKey& key);  // marks the key most recent
    void insert(const CacheKey& key, CachedStructure entry);
    size_t size() const { return map_.size(); }

private:
    size_t capacity_;
    std::unordered_map<CacheKey, CachedStructure, CacheKeyHash> map_;
    std::list<CacheKey> recency_;  // least recently used first
};

inline constexpr size_t kFormatCacheCapacity = 100;

std::optional<CachedStructure> get_cached(const CacheKey& key);
void insert_cached(const CacheKey& key, CachedStructure entry);

// 64-bit FNV-1a over the path bytes followed by 0xFF.
uint64_t hash_path(std::string_view path);

}  // namespace kalvane::formatters
