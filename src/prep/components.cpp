/*
 * Decodes the built-in chemical component table. A zstd-compressed asset is decompressed, then
 * parsed from a little-endian binary layout into per-component atoms, hydrogens and bonds, keyed
 * by component name. component_table builds the table once in a function-local static and returns
 * the same object on every call. A decode failure is logged and leaves an empty table, so get then
 * returns nullptr for every name. Reader walks the byte span with a bounds check on each read and
 * throws on overrun, which ends the decode.
 */
#include "prep/components.hpp"

#include <zstd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "assets/components.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace kalvane::prep {
namespace {

class Reader {
public:
    explicit Reader(std::span<const unsigned char> d) : d_(d) {}
    const unsigned char* take(size_t n) {
        // The test is written as n > size - pos so that pos + n cannot overflow; pos never exceeds
        // the size, so the subtraction cannot wrap.
        if (n > d_.size() - pos_) throw Error("component table truncated");
        const unsigned char* p = d_.data() + pos_;
        pos_ += n;
        return p;
    }
    uint8_t u8() { return *take(1); }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    uint16_t u16() {
        const unsigned char* p = take(2);
        // The value is little-endian: bytes 0x34 0x12 give 0x1234.
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        const unsigned char* p = take(4);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    std::string str() {
        // The length prefix is one byte, so a string holds at most 255 bytes.
        uint8_t n = u8();
        const unsigned char* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::array<float, 3> xyz() {
        std::array<float, 3> v;
        // Coordinates are stored as signed hundredths, so -150 gives -1.5, and the range is
        // -327.68 to 327.67.
        for (float& x : v) x = static_cast<float>(i16()) / 100.0f;
        return v;
    }

private:
    std::span<const unsigned char> d_;
    size_t pos_ = 0;
};

std::vector<unsigned char> decompress(std::span<const unsigned char> frame) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds) throw Error("out of memory creating a zstd stream");
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    size_t ret = 1;
    // ret starts non-zero to enter the loop. Decoding continues while input remains or the decoder
    // reports an unfinished frame.
    while (in.pos < in.size || ret != 0) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        ret = ZSTD_decompressStream(ds.get(), &ob, &in);
        if (ZSTD_isError(ret)) throw Error(ZSTD_getErrorName(ret));
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(ob.pos));
        // If all input is consumed, no output is produced and the frame is still unfinished, no
        // further progress is possible, so the loop throws instead of spinning.
        if (in.pos >= in.size && ob.pos == 0 && ret != 0) throw Error("truncated zstd frame");
    }
    return out;
}

}  // namespace

ComponentTable ComponentTable::from_binary(std::span<const unsigned char> data) {
    Reader r(data);
    // The 12-byte minimum covers the magic, the version and the count, so a short input reports
    // "not a component table" rather than a truncation.
    if (data.size() < 12 || std::memcmp(r.take(4), "HTPL", 4) != 0) throw Error("not a component table");
    if (uint32_t v = r.u32(); v != 1) throw Error("unsupported component table version " + std::to_string(v));
    uint32_t count = r.u32();
    ComponentTable t;
    for (uint32_t c = 0; c < count; ++c) {
        Component comp;
        comp.name = r.str();
        // The three counts size the atom, hydrogen and bond lists that follow in the same order.
        uint16_t nh = r.u16(), nhyd = r.u16(), nb = r.u16();
        uint8_t flags = r.u8();
        // Bit 0 of flags marks an amino acid and bit 1 a nucleotide.
        comp.amino_acid = flags & 1;
        comp.nucleotide = flags & 2;
        comp.atoms.resize(nh);
        for (auto& a : comp.atoms) {
            a.name = r.str();
            a.element = r.str();
            // Elements are upper-cased, so "Cl" and "CL" read the same.
            for (char& ch : a.element) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            a.charge = r.i8();
            a.ideal = r.xyz();
        }
        comp.hydrogens.resize(nhyd);
        for (size_t h = 0; h < nhyd; ++h) {
            auto& hy = comp.hydrogens[h];
            hy.name = r.str();
            hy.parent = r.u16();
            hy.ideal = r.xyz();
            // The parent index is checked only after the hydrogen's record is fully read; each
            // atom then lists the positions of its hydrogens.
            if (hy.parent >= nh) throw Error("component table: hydrogen without its atom in " + comp.name);
            comp.atoms[hy.parent].hydrogens.push_back(h);
        }
        for (size_t b = 0; b < nb; ++b) {
            uint16_t i = r.u16(), j = r.u16();
            uint8_t o = r.u8();
            if (i >= nh || j >= nh) throw Error("component table: bond out of range in " + comp.name);
            // Each bond is stored on both atoms together with its order byte.
            comp.atoms[i].bonds.emplace_back(j, o);
            comp.atoms[j].bonds.emplace_back(i, o);
        }
        // emplace keeps the first index when an atom name repeats within a component.
        for (size_t i = 0; i < comp.atoms.size(); ++i) comp.index.emplace(comp.atoms[i].name, i);
        std::string key = comp.name;
        // insert_or_assign lets a later component with the same name replace an earlier one.
        t.table_.insert_or_assign(std::move(key), std::move(comp));
    }
    return t;
}

const Component* ComponentTable::get(std::string_view name) const {
    auto it = table_.find(std::string(name));
    // The pointer refers into the table and stays valid as long as the table exists, which for
    // component_table is the rest of the program.
    return it == table_.end() ? nullptr : &it->second;
}

const ComponentTable& component_table() {
    // A function-local static is initialised only once, even when several threads make the first
    // call at the same time (C++11).
    static const ComponentTable table = [] {
        try {
            auto raw = decompress(assets::components_htpl());
            return ComponentTable::from_binary(raw);
        } catch (const std::exception& e) {
            LOG_WARN("kalvane::prep::components", "Failed to decode the component table: ", e.what());
            return ComponentTable{};
        }
    }();
    return table;
}

}  // namespace kalvane::prep
