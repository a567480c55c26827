/*
 * Loads a database's tab-separated index into three parallel vectors and its optional name lookup
 * into a hash map, then serves single entries by id or by name. A name becomes an id through the
 * lookup map. The id becomes an offset and a length through a binary search over the index ids.
 * Those bytes are read from the data file with positioned reads and passed whole to the entry
 * decoder. Each read opens the data file afresh, so a database object keeps only the path and
 * holds no descriptor between calls.
 */
#include "io/foldcomp_db.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/foldcomp.hpp"
#include "util/error.hpp"
#include "util/line_reader.hpp"

namespace kalvane::io {
namespace {

// Unsigned decimal with an optional leading "+", reported like the standard
// integer parser of the index writers.
template <typename T>
T parse_unsigned(std::string_view s) {
    // Only one leading '+' is dropped, and that happens before the empty check, so "+" alone fails
    // as an empty string.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) throw IoError("cannot parse integer from empty string");
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') throw IoError("invalid digit found in string");
        T d = static_cast<T>(c - '0');
        // The check rejects any v for which v * 10 + d would exceed the largest T. For uint32_t
        // and "4294967296", the last step has v = 429496729 against (4294967295 - 6) / 10 =
        // 429496728, so it throws. For "4294967295" the limit is 429496729 and the value fits.
        if (v > (static_cast<T>(-1) - d) / 10) throw IoError("number too large to fit in target type");
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

// Splits on tab characters into at most `max_fields` leading fields; returns the field count.
size_t split_tabs(std::string_view line, std::string_view* fields, size_t max_fields) {
    // An empty line yields one empty field, so it returns 1.
    size_t count = 0, start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // Fields past max_fields are counted but not stored, and the last stored field stops at
        // the next tab. So "1\t2\t3\t4" with max 3 returns 4 and stores "1", "2", "3".
        if (count < max_fields) fields[count] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        ++count;
        if (tab == std::string_view::npos) return count;
        start = tab + 1;
    }
}

// Owns a read-only descriptor that is closed on destruction. Copying is deleted so the descriptor
// is closed exactly once. A failed open throws IoError with errno.
class Fd {
public:
    explicit Fd(const std::string& path) {
        // c_str() would end the name at the embedded NUL and open a different path.
        if (path.find('\0') != std::string::npos) throw IoError("file name contained an unexpected NUL byte");
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw IoError(errno, path);
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace

FoldCompIndex read_index(const std::string& path) {
    FoldCompIndex idx;
    util::LineReader reader(path);
    std::string_view line;
    std::string_view f[3];
    while (reader.next(line)) {
        // Short lines are skipped, but any unparsable field throws and abandons the whole index.
        // Ids are kept in file order, and the binary search in entry_bytes needs them ascending.
        if (split_tabs(line, f, 3) < 3) continue;
        idx.ids.push_back(parse_unsigned<uint32_t>(f[0]));
        idx.offsets.push_back(parse_unsigned<uint64_t>(f[1]));
        idx.lengths.push_back(parse_unsigned<uint64_t>(f[2]));
    }
    return idx;
}

std::unordered_map<std::string, uint32_t> read_lookup(const std::string& path) {
    std::unordered_map<std::string, uint32_t> names;
    struct stat st;
    // A missing or unreadable lookup file yields an empty map instead of an error.
    if (::stat(path.c_str(), &st) != 0) return names;
    util::LineReader reader(path);
    std::string_view line;
    std::string_view f[2];
    while (reader.next(line)) {
        if (split_tabs(line, f, 2) < 2) continue;
        uint32_t id = parse_unsigned<uint32_t>(f[0]);
        // The name is the second field only, up to the next tab, so any further fields are not
        // part of it.
        names.insert_or_assign(std::string(f[1]), id);
    }
    return names;
}

FoldCompDb FoldCompDb::open(const std::string& base_path) {
    FoldCompDb db;
    // The index is read first and its errors propagate, while the lookup file is optional.
    db.index_ = read_index(base_path + ".index");
    db.names_ = read_lookup(base_path + ".lookup");
    db.data_path_ = base_path;
    return db;
}

std::string FoldCompDb::entry_bytes(uint32_t id) const {
    const auto& ids = index_.ids;
    if (ids.empty()) throw IoError("ID not found");
    // Binary search: base tracks the last position whose id is <= the target. For ids {2,5,9} and
    // id 5, the first step moves base to 1, the second compares against 9 and stays, then ids[1]
    // matches. An id below every stored id leaves base at 0, and the check below rejects it.
    size_t base = 0, size = ids.size();
    while (size > 1) {
        size_t half = size / 2;
        size_t mid = base + half;
        if (id >= ids[mid]) base = mid;
        size -= half;
    }
    if (ids[base] != id) throw IoError("ID not found");

    const uint64_t offset = index_.offsets[base], length = index_.lengths[base];
    Fd fd(data_path_);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw IoError(errno, data_path_);
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Never reserve more than the file can provide: an index entry reaching
    // past the end is a short read, whatever length it claims.
    if (offset > file_size || length > file_size - offset) throw IoError("unexpected end of file");
    std::string entry(static_cast<size_t>(length), '\0');
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from done. EINTR is retried,
    // and a zero return means the file ended before the claimed length.
    while (done < entry.size()) {
        ssize_t got = ::pread(fd.get(), entry.data() + done, entry.size() - done,
                              static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno, data_path_);
        }
        if (got == 0) throw IoError("unexpected end of file");
        done += static_cast<size_t>(got);
    }
    return entry;
}

uint32_t FoldCompDb::id_of(const std::string& name) const {
    auto it = names_.find(name);
    if (it == names_.end()) throw IoError("Name " + name + " not found");
    return it->second;
}

// The whole entry is read into memory before decoding starts.
core::AtomicSystem FoldCompDb::get(uint32_t id) const { return read_foldcomp_from_reader(entry_bytes(id)); }

core::AtomicSystem FoldCompDb::get_by_name(const std::string& name) const { return get(id_of(name)); }

FoldCompAtoms FoldCompDb::get_atoms(uint32_t id) const { return read_foldcomp_atoms_from_reader(entry_bytes(id)); }

FoldCompAtoms FoldCompDb::get_atoms_by_name(const std::string& name) const { return get_atoms(id_of(name)); }

}  // namespace kalvane::io
