/*
 * Decodes the embedded chemical-component type table once and answers lookups from it. The asset
 * is a zstd frame holding a Protocol Buffers message. decompress streams it out, then
 * decode_message reads the version string (field 1) and repeated id/type entries (field 2).
 * table() keeps the result in a function-local static that every public lookup goes through.
 * Failures there are rethrown as InternalError, while decode_ccd_table runs the same two steps and
 * lets plain Error through.
 */
#include "core/chem/ccd.hpp"

#include <zstd.h>

#include <memory>
#include <vector>

#include "assets/ccd_types.hpp"
#include "core/chem/pb.hpp"
#include "util/error.hpp"

namespace kalvane::core::chem {
namespace {

// Streams the frame through a fixed chunk of the size zstd recommends and appends each piece, so
// the decompressed size need not be known. ret keeps zstd's return hint: 0 means a frame is
// complete.
std::string decompress(std::string_view frame) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds) throw Error("out of memory creating a zstd stream");
    std::string out;
    std::vector<char> chunk(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    // Starts nonzero so the drain loop runs at least once, even when the first loop never runs.
    size_t ret = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        ret = ZSTD_decompressStream(ds.get(), &ob, &in);
        if (ZSTD_isError(ret)) throw Error(ZSTD_getErrorName(ret));
        out.append(chunk.data(), ob.pos);
    }
    // Drain output the decoder still holds after the input is consumed.
    while (ret != 0) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        ret = ZSTD_decompressStream(ds.get(), &ob, &in);
        if (ZSTD_isError(ret)) throw Error(ZSTD_getErrorName(ret));
        out.append(chunk.data(), ob.pos);
        // No output together with a nonzero hint means the input ended mid-frame; without this
        // check the loop would never end.
        if (ob.pos == 0 && ret != 0) throw Error("truncated zstd frame");
    }
    return out;
}

CcdTable decode_message(std::string_view msg) {
    CcdTable table;
    pb::Reader reader(msg);
    pb::Field field;
    while (reader.next(field)) {
        if (field.number == 1 && field.type == pb::WireType::Len) {
            table.version.assign(field.bytes);
        } else if (field.number == 2 && field.type == pb::WireType::Len) {
            pb::Reader entry(field.bytes);
            pb::Field f;
            std::string id, type;
            while (entry.next(f)) {
                // Only length-delimited fields are read; other wire types in an entry are skipped
                // rather than rejected.
                if (f.type != pb::WireType::Len) continue;
                if (f.number == 1) id.assign(f.bytes);
                else if (f.number == 2) type.assign(f.bytes);
            }
            if (entry.failed()) throw Error("malformed ChemCompTypeEntry");
            table.types.insert_or_assign(std::move(id), std::move(type));  // later entries win
        }
    }
    if (reader.failed()) throw Error("malformed ChemCompTypeTable");
    return table;
}

const CcdTable& table() {
    // A function-local static is initialised exactly once; concurrent first
    // callers wait for it, later lookups take no lock.
    static const CcdTable t = [] {
        auto bytes = assets::ccd_types_zst();
        std::string_view frame(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string message;
        try {
            message = decompress(frame);
        } catch (const Error& e) {
            throw InternalError(std::string("chemical-component table: zstd decompression of the embedded "
                                            "asset failed (a defect of the built module, not a data issue): ") +
                                e.what());
        }
        try {
            return decode_message(message);
        } catch (const Error& e) {
            throw InternalError(std::string("chemical-component table: Protocol Buffers decoding of the "
                                            "embedded asset failed (a defect of the built module, not a data "
                                            "issue): ") +
                                e.what());
        }
    }();
    return t;
}

// Upper-cases ASCII letters only and does not depend on the C locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

}  // namespace

CcdTable decode_ccd_table(std::string_view zstd_frame) { return decode_message(decompress(zstd_frame)); }

std::optional<std::string_view> chem_comp_type(std::string_view id) {
    const auto& types = table().types;
    // Looks the string_view up directly through the transparent hash, with no std::string built.
    // The returned view points into the static table, so it stays valid for the life of the
    // process.
    auto it = types.find(id);
    if (it == types.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Matches whole strings only, ignoring ASCII case. So "l-peptide linking" matches, but a value
// with a trailing space does not.
bool is_peptide_linking_type(std::string_view type) {
    static constexpr std::string_view kTypes[] = {
        "PEPTIDE LINKING",
        "L-PEPTIDE LINKING",
        "D-PEPTIDE LINKING",
        "L-PEPTIDE NH3 AMINO TERMINUS",
        "D-PEPTIDE NH3 AMINO TERMINUS",
        "L-PEPTIDE COOH CARBOXY TERMINUS",
        "D-PEPTIDE COOH CARBOXY TERMINUS",
        "L-BETA-PEPTIDE, C-GAMMA LINKING",
        "D-BETA-PEPTIDE, C-GAMMA LINKING",
        "L-GAMMA-PEPTIDE, C-DELTA LINKING",
        "D-GAMMA-PEPTIDE, C-DELTA LINKING",
    };
    for (auto t : kTypes)
        if (equals_ignore_case(type, t)) return true;
    return false;
}

// Both accessors go through table(), so the first call to either one pays for decoding.
const std::string& ccd_version() { return table().version; }
size_t ccd_entry_count() { return table().types.size(); }

}  // namespace kalvane::core::chem
