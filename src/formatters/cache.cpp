/*
 * Keeps an LRU cache of formatted structures behind one mutex. Keys combine an FNV-1a hash of the
 * path, the file's stat identity, a hash of the chosen models and the format flags. get_cached
 * copies an entry out under the lock, and insert_cached adds or replaces one, evicting the least
 * recently used key once the capacity is reached.
 */
#include "formatters/cache.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace kalvane::formatters {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnv(uint64_t h, const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

uint64_t mix(uint64_t h, uint64_t v) { return fnv(h, &v, sizeof v); }

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Times are folded into nanoseconds since the epoch: seconds times 10^9 plus the nanosecond
    // part.
    return FileIdentity{static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string FileIdentity::text() const {
    return std::to_string(size) + ':' + std::to_string(mtime_ns) + ':' + std::to_string(ctime_ns) + ':' +
           std::to_string(device) + ':' + std::to_string(inode);
}

uint64_t hash_path(std::string_view path) {
    uint64_t h = fnv(kFnvOffset, path.data(), path.size());
    // A 0xFF byte, which no UTF-8 text contains, is hashed after the path bytes.
    unsigned char end = 0xFF;
    return fnv(h, &end, 1);
}

CacheKey CacheKey::make(std::string_view path, const FileIdentity& file,
                        const std::optional<std::vector<uint32_t>>& models, core::CoordFormat coord_format,
                        bool remove_solvent, bool include_hetatm) {
    CacheKey k;
    k.path_hash = hash_path(path);
    k.file = file;
    if (models) {
        // Selection depends only on which numbers are present, not their order.
        std::vector<uint32_t> m = *models;
        std::sort(m.begin(), m.end());
        m.erase(std::unique(m.begin(), m.end()), m.end());
        // Hashing the count first gives an empty selection its own hash, distinct from no
        // selection.
        uint64_t h = mix(kFnvOffset, m.size() + 1);
        for (uint32_t v : m) h = mix(h, v);
        // Zero is reserved for all models, so a selection that hashes to 0 is stored as 1.
        k.models_hash = h == 0 ? 1 : h;
    }
    k.coord_format = static_cast<uint8_t>(coord_format);
    k.remove_solvent = remove_solvent;
    k.include_hetatm = include_hetatm;
    return k;
}

size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
    // Only path, size, modification time, models and flags feed the hash; status-change time,
    // device and inode are left to operator== to tell apart.
    uint64_t h = mix(k.path_hash, k.file.size);
    h = mix(h, static_cast<uint64_t>(k.file.mtime_ns));
    h = mix(h, k.models_hash);
    // Flags pack into one value: format shifted left by two, solvent in bit 1, hetero in bit 0.
    h = mix(h, (uint64_t{k.coord_format} << 2) | (uint64_t{k.remove_solvent} << 1) | uint64_t{k.include_hetatm});
    return static_cast<size_t>(h);
}

const CachedStructure* FormatCache::get(const CacheKey& key) {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // Moving the hit to the end of the list marks it most recent; the search is linear in the
    // number of entries.
    auto pos = std::find(recency_.begin(), recency_.end(), key);
    if (pos != recency_.end()) recency_.splice(recency_.end(), recency_, pos);
    return &it->second;
}

void FormatCache::insert(const CacheKey& key, CachedStructure entry) {
    bool present = map_.count(key) != 0;
    // Only a new key evicts, and it drops the front of the list, which is the least recently used
    // entry.
    if (!present && map_.size() >= capacity_ && !recency_.empty()) {
        map_.erase(recency_.front());
        recency_.pop_front();
    }
    if (!present) recency_.push_back(key);
    map_.insert_or_assign(key, std::move(entry));
}

namespace {
std::mutex g_mutex;
FormatCache* g_cache = nullptr;  // created on first use, lives for the process
FormatCache& cache() {
    if (!g_cache) g_cache = new FormatCache(kFormatCacheCapacity);
    return *g_cache;
}
}  // namespace

std::optional<CachedStructure> get_cached(const CacheKey& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const CachedStructure* e = cache().get(key)) return *e;
    return std::nullopt;
}

void insert_cached(const CacheKey& key, CachedStructure entry) {
    std::lock_guard<std::mutex> lock(g_mutex);
    cache().insert(key, std::move(entry));
}

}  // namespace kalvane::formatters
