/*
 * Reads NumPy .npz archives held entirely in memory. The constructor loads the file, finds the
 * end-of-central-directory record (and a zip64 record when fields are saturated), and lists each
 * member's name, method, stored size and local header offset. array() picks the member
 * "<name>.npy", checks it is stored uncompressed, and skips the local header. It then hands the
 * exact member bytes to parse_npy, which reads the header dict and copies the payload.
 * npz_scalar_as_u64 sits on top of array().
 */
#include "io/npz.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "io/xdr.hpp"

namespace kalvane::io {

namespace {

// This 1 GiB cap bounds the buffer, since the whole archive is read into memory.
constexpr uint64_t kMaxArchiveSize = uint64_t(1) << 30;

// These helpers decode little-endian integers; callers must check that the bytes lie inside the
// buffer.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// Every structural failure in the container throws through throw_invalid with this prefix.
[[noreturn]] void damaged(const std::string& what) { throw_invalid("damaged npz archive: " + what); }

// Text between quotes after `key` in a .npy header dict.
std::optional<std::string> dict_value(const std::string& header, const std::string& key) {
    size_t k = header.find("'" + key + "'");
    if (k == std::string::npos) return std::nullopt;
    size_t colon = header.find(':', k);
    if (colon == std::string::npos) return std::nullopt;
    size_t start = header.find_first_not_of(" ", colon + 1);
    if (start == std::string::npos) return std::nullopt;
    return header.substr(start);
}

}  // namespace

uint64_t NpyArray::element_count() const {
    // An empty shape gives 1, for a 0-d scalar, and any zero dimension gives 0.
    uint64_t n = 1;
    for (uint64_t d : shape) {
        if (d != 0 && n > UINT64_MAX / d) return UINT64_MAX;  // saturates; never fits a real payload
        n *= d;
    }
    return n;
}

std::optional<NpyArray> parse_npy(const unsigned char* data, size_t size) {
    static const unsigned char kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
    // Ten bytes is the smallest version 1 preamble: six magic bytes, two version bytes and a
    // two-byte header length.
    if (size < 10 || std::memcmp(data, kMagic, 6) != 0) return std::nullopt;
    unsigned major = data[6];
    size_t header_len, header_start;
    // Version 1 stores a 16-bit header length at offset 8, with the header starting at 10.
    // Versions 2 and 3 store a 32-bit length, with the header starting at 12.
    if (major == 1) {
        header_len = le16(data + 8);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (size < 12) return std::nullopt;
        header_len = le32(data + 8);
        header_start = 12;
    } else {
        return std::nullopt;
    }
    // Subtracting instead of adding avoids overflow; size is already at least header_start here.
    if (header_len > size - header_start) return std::nullopt;
    std::string header(reinterpret_cast<const char*>(data + header_start), header_len);

    NpyArray a;
    auto descr = dict_value(header, "descr");
    // The value must be quoted, and it ends at the next copy of the same quote character. For
    // example, "'<f4', ..." gives "<f4".
    if (!descr || descr->empty() || ((*descr)[0] != '\'' && (*descr)[0] != '"')) return std::nullopt;
    size_t end = descr->find((*descr)[0], 1);
    if (end == std::string::npos) return std::nullopt;
    a.descr = descr->substr(1, end - 1);

    auto fortran = dict_value(header, "fortran_order");
    if (!fortran) return std::nullopt;
    // Only a value starting with "True" sets Fortran order, but the key must be present.
    a.fortran_order = fortran->rfind("True", 0) == 0;

    auto shape = dict_value(header, "shape");
    // The text in parentheses is split on spaces and commas. "(3, 4)" gives [3, 4], "(5,)" gives
    // [5] and "()" gives an empty shape. Any other character leaves zero digits and rejects the
    // header.
    if (!shape || shape->empty() || (*shape)[0] != '(') return std::nullopt;
    size_t close = shape->find(')');
    if (close == std::string::npos) return std::nullopt;
    std::string dims = shape->substr(1, close - 1);
    size_t i = 0;
    while (i < dims.size()) {
        while (i < dims.size() && (dims[i] == ' ' || dims[i] == ',')) ++i;
        if (i >= dims.size()) break;
        uint64_t v = 0;
        size_t digits = 0;
        while (i < dims.size() && dims[i] >= '0' && dims[i] <= '9') {
            // Refusing further digits once v passes 2^40 keeps v * 10 far from overflow.
            if (v > (uint64_t(1) << 40)) return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(dims[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        a.shape.push_back(v);
    }

    // The item size comes from the digits after the two-character prefix. "<i8" gives 8 and "<f4"
    // gives 4. A shorter descr or a non-numeric tail gives 0, which is rejected.
    size_t item = 0;
    if (a.descr.size() >= 3) {
        const char* num = a.descr.c_str() + 2;
        item = static_cast<size_t>(std::atoi(num));
    }
    if (item == 0) return std::nullopt;
    uint64_t count = a.element_count();
    size_t data_start = header_start + header_len;
    // Dividing the remaining bytes avoids overflowing count * item. For example, shape (3, 4) of
    // "<i8" needs 96 bytes after the header; any bytes past the payload are ignored.
    if (count > (size - data_start) / item) return std::nullopt;
    uint64_t payload = count * item;
    a.data.assign(data + data_start, data + data_start + payload);
    return a;
}

NpzArchive::NpzArchive(const std::string& path) {
    InputFile file(path);
    uint64_t size = file.metadata().size;
    if (size > kMaxArchiveSize) damaged("archive too large");
    bytes_.resize(static_cast<size_t>(size));
    file.read_exact(bytes_.data(), bytes_.size());
    const unsigned char* b = bytes_.data();
    size_t n = bytes_.size();

    // End-of-central-directory record, searched from the end (it may carry a comment).
    if (n < 22) damaged("too short");
    size_t eocd = std::string::npos;
    // The record is 22 bytes, followed by a comment of up to 65535 bytes. The search therefore
    // covers that window and walks backwards, finding the last signature first.
    size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
    for (size_t p = n - 22 + 1; p-- > lowest;) {
        if (le32(b + p) == 0x06054b50) {
            eocd = p;
            break;
        }
    }
    if (eocd == std::string::npos) damaged("no end-of-directory record");
    // The EOCD fields at offsets 10, 12 and 16 give the total entry count, the directory size and
    // the directory offset.
    uint64_t entries = le16(b + eocd + 10);
    uint64_t cd_size = le32(b + eocd + 12);
    uint64_t cd_offset = le32(b + eocd + 16);
    // When a field is saturated and a zip64 locator sits 20 bytes before the EOCD, the locator's
    // offset points to the zip64 record. That record needs 56 bytes and holds the 64-bit values at
    // 32, 40 and 48.
    if ((entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
        le32(b + eocd - 20) == 0x07064b50) {
        uint64_t z64 = le64(b + eocd - 20 + 8);
        if (z64 > n || n - z64 < 56 || le32(b + z64) != 0x06064b50) damaged("bad zip64 record");
        entries = le64(b + z64 + 32);
        cd_size = le64(b + z64 + 40);
        cd_offset = le64(b + z64 + 48);
    }
    // The directory must lie inside the file; the check uses subtraction to avoid overflow.
    if (cd_offset > n || cd_size > n - cd_offset) damaged("directory out of bounds");

    uint64_t p = cd_offset, end = cd_offset + cd_size;
    for (uint64_t e = 0; e < entries; ++e) {
        // Each entry is 46 fixed bytes followed by its name, extra field and comment. The method
        // is at 10, the sizes at 20 and 24, the three lengths at 28 to 32, and the local header
        // offset at 42.
        if (end - p < 46 || le32(b + p) != 0x02014b50) damaged("bad directory entry");
        Member m;
        m.method = le16(b + p + 10);
        uint64_t csize = le32(b + p + 20);
        uint64_t usize = le32(b + p + 24);
        uint16_t name_len = le16(b + p + 28), extra_len = le16(b + p + 30), comment_len = le16(b + p + 32);
        uint64_t local = le32(b + p + 42);
        if (end - p - 46 < uint64_t(name_len) + extra_len + comment_len) damaged("bad directory entry");
        m.name.assign(reinterpret_cast<const char*>(b + p + 46), name_len);
        // Zip64 extra field: the 64-bit values replace the saturated 32-bit ones, in order.
        const unsigned char* x = b + p + 46 + name_len;
        size_t xi = 0;
        // Inside a zip64 extra field (id 1), 64-bit values appear only for fields that were
        // 0xFFFFFFFF, in the order uncompressed size, compressed size, offset. The uncompressed
        // size is consumed so that the later values are read from the right place.
        while (xi + 4 <= extra_len) {
            uint16_t id = le16(x + xi), len = le16(x + xi + 2);
            // A record running past the extra field ends the walk, and the 32-bit values are kept.
            if (xi + 4 + len > extra_len) break;
            if (id == 0x0001) {
                size_t q = xi + 4, qend = q + len;
                if (usize == 0xFFFFFFFF && q + 8 <= qend) usize = le64(x + q), q += 8;
                if (csize == 0xFFFFFFFF && q + 8 <= qend) csize = le64(x + q), q += 8;
                if (local == 0xFFFFFFFF && q + 8 <= qend) local = le64(x + q), q += 8;
            }
            xi += 4 + len;
        }
        m.compressed_size = csize;
        m.local_offset = local;
        members_.push_back(std::move(m));
        p += 46 + name_len + extra_len + comment_len;
    }
}

// The local header has 30 fixed bytes. Its own name and extra lengths, at offsets 26 and 28,
// decide where the data starts, because they may differ from the directory's. For a stored member,
// compressed_size is the exact .npy size.
std::optional<NpyArray> NpzArchive::array(const std::string& name) const {
    const unsigned char* b = bytes_.data();
    uint64_t n = bytes_.size();
    for (const Member& m : members_) {
        if (m.name != name + ".npy") continue;
        // A matching name that is compressed returns none; later members are not tried.
        if (m.method != 0) return std::nullopt;  // only stored members are read
        uint64_t lo = m.local_offset;
        if (lo > n || n - lo < 30 || le32(b + lo) != 0x04034b50) return std::nullopt;
        uint64_t data = lo + 30 + le16(b + lo + 26) + le16(b + lo + 28);
        if (data > n || m.compressed_size > n - data) return std::nullopt;
        return parse_npy(b + data, static_cast<size_t>(m.compressed_size));
    }
    return std::nullopt;
}

std::optional<uint64_t> npz_scalar_as_u64(const NpzArchive& archive, const std::string& name) {
    auto a = archive.array(name);
    if (!a) return std::nullopt;
    // Only a 0-d array or a one-element 1-D array counts as a scalar.
    bool one = a->shape.empty() || (a->shape.size() == 1 && a->shape[0] == 1);
    if (!one) return std::nullopt;
    const unsigned char* p = a->data.data();
    // Negative values are sign-extended before the cast, so -1 comes back as 18446744073709551615.
    // Any other dtype or byte size gives none.
    if (a->descr == "<i8" && a->data.size() == 8) return static_cast<uint64_t>(static_cast<int64_t>(le64(p)));
    if (a->descr == "<i4" && a->data.size() == 4)
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(le32(p))));
    return std::nullopt;
}

}  // namespace kalvane::io
