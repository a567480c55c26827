// FASTA/A3M alignments tokenised into a rectangular-ready int8 matrix:
// "ACDEFGHIKLMNPQRSTVWY-X" map to 0..21, every other kept character to 21, and
// lowercase A3M insertion letters are dropped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvane::io {

inline constexpr std::string_view kMsaAlphabet = "ACDEFGHIKLMNPQRSTVWY-X";
inline constexpr int8_t kMsaUnknown = 21;

// Byte -> token, or -1 for a byte that produces no token (an insertion letter
// or a UTF-8 continuation byte; each multi-byte character counts once).
struct AlphabetMap {
    int8_t token[256];
};
const AlphabetMap& msa_alphabet_map();

struct TokenizedMSA {
    std::vector<int8_t> tokens;       // all rows back to back
    std::vector<size_t> row_offsets;  // rows + 1 entries into tokens
    std::vector<std::string> headers;
    std::vector<bool> match_mask;     // from the first record: one true per kept character

    size_t rows() const { return headers.size(); }
    size_t row_length(size_t i) const { return row_offsets[i + 1] - row_offsets[i]; }
};

struct TokenizedRecord {
    std::string header;
    std::vector<int8_t> tokens;
    std::vector<bool> match_mask;
};

// Tokenises one record whose sequence lines are concatenated without separators.
TokenizedRecord tokenize_record(std::string header, const std::vector<std::string_view>& sequence_lines,
                                const AlphabetMap& alphabet);

// Reads and tokenises a FASTA/A3M file. Throws FastaError "IO error: ..." or
// "Invalid format: Empty file" when no record has a header.
TokenizedMSA parse_a3m(const std::string& path);

}  // namespace kalvane::io
