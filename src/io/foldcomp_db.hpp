// Access to a database of compressed chains: a data file of concatenated
// entries with a tab-separated ".index" (id, offset, length) and an optional
// ".lookup" (id, name) beside it. Entries are decoded one at a time on request.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/atomic_system.hpp"
#include "io/foldcomp.hpp"

namespace kalvane::io {

struct FoldCompIndex {
    std::vector<uint32_t> ids;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lengths;
};

// Failures throw IoError: the operating system's text, or the number-parsing
// message of the first field that is not an unsigned decimal.
FoldCompIndex read_index(const std::string& path);
// A missing file gives an empty map; a name listed twice keeps its last id.
std::unordered_map<std::string, uint32_t> read_lookup(const std::string& path);

class FoldCompDb {
public:
    static FoldCompDb open(const std::string& base_path);

    // Throws IoError "ID not found" / "Name <name> not found", or the read and
    // decode errors of the entry.
    core::AtomicSystem get(uint32_t id) const;
    core::AtomicSystem get_by_name(const std::string& name) const;
    // Every stored atom of the entry (see read_foldcomp_atoms_from_reader).
    FoldCompAtoms get_atoms(uint32_t id) const;
    FoldCompAtoms get_atoms_by_name(const std::string& name) const;

    size_t size() const { return index_.ids.size(); }
    bool contains_name(const std::string& name) const { return names_.count(name) != 0; }
    const FoldCompIndex& index() const { return index_; }
    // Names of the ".lookup" file with their ids (empty without a lookup file).
    const std::unordered_map<std::string, uint32_t>& names() const { return names_; }

private:
    // The stored bytes of the entry with this id.
    std::string entry_bytes(uint32_t id) const;
    uint32_t id_of(const std::string& name) const;

    FoldCompIndex index_;
    std::string data_path_;
    std::unordered_map<std::string, uint32_t> names_;
};

}  // namespace kalvane::io
