/*
 * Reads an A3M/FASTA alignment into one flat int8 token buffer with per-row offsets. While lines
 * are read, records are first collected as raw header and sequence text. Tokenisation then runs in
 * two parallel passes over chunks of records. The first pass counts each row's kept characters. A
 * serial prefix sum turns those counts into offsets, and the second pass writes tokens at those
 * offsets. A 256-entry byte table, built once, maps each byte to its token, or to -1 for a dropped
 * byte.
 */
#include "io/fasta.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace kalvane::io {
namespace {

// Every byte first gets a default: insertion, continuation or unknown. The alphabet loop runs
// last, so its characters override those defaults. Lead bytes from 0xC0 upward fall to
// kMsaUnknown, so a multi-byte UTF-8 character yields a single unknown token.
AlphabetMap build_map() {
    AlphabetMap m;
    for (int b = 0; b < 256; ++b) {
        if (b >= 'a' && b <= 'z') m.token[b] = -1;          // insertion
        else if (b >= 0x80 && b < 0xC0) m.token[b] = -1;    // continuation byte
        else m.token[b] = kMsaUnknown;
    }
    for (size_t i = 0; i < kMsaAlphabet.size(); ++i)
        m.token[static_cast<unsigned char>(kMsaAlphabet[i])] = static_cast<int8_t>(i);
    return m;
}

// Lowercase insertion letters and UTF-8 continuation bytes produce no token.
inline bool dropped(unsigned char c) { return static_cast<unsigned char>(c - 'a') < 26 || (c & 0xC0) == 0x80; }

// This count must agree with the -1 entries of the map, because parse_a3m sizes each row from it
// before write_tokens fills the row.
size_t count_kept(std::string_view seq) {
    size_t n = 0;
    for (unsigned char c : seq) n += !dropped(c);  // vectorises
    return n;
}

// Returns one past the last token written, which is at most seq.size() tokens further on.
int8_t* write_tokens(std::string_view seq, const AlphabetMap& m, int8_t* out) {
    for (unsigned char c : seq) {
        int8_t t = m.token[c];
        if (t >= 0) *out++ = t;
    }
    return out;
}

// Branch-free variant: stores every byte and advances only past kept ones, so
// it may write one byte past the row's end.
int8_t* write_tokens_overlapping(std::string_view seq, const AlphabetMap& m, int8_t* out) {
    // The pointer advances only on kept bytes, so no store lands further than one slot past the
    // row's kept count.
    for (unsigned char c : seq) {
        int8_t t = m.token[c];
        *out = t;
        out += t >= 0;
    }
    return out;
}

struct RawRecord {
    std::string header;
    std::string sequence;
};

// Records per parallel task: enough work per task to hide scheduling.
constexpr size_t kChunk = 256;

}  // namespace

// Built on first use. Function-local static initialisation runs once, even with concurrent
// callers.
const AlphabetMap& msa_alphabet_map() {
    static const AlphabetMap map = build_map();
    return map;
}

// Sizes tokens to the total byte count, which bounds the kept count, then trims to what
// write_tokens produced. For example, lines "AcD" and "E" give 4 slots and 3 tokens. Every token
// is marked as a match column.
TokenizedRecord tokenize_record(std::string header, const std::vector<std::string_view>& sequence_lines,
                                const AlphabetMap& alphabet) {
    TokenizedRecord r;
    r.header = std::move(header);
    size_t total = 0;
    for (auto line : sequence_lines) total += line.size();
    r.tokens.resize(total);
    int8_t* out = r.tokens.data();
    for (auto line : sequence_lines) out = write_tokens(line, alphabet, out);
    r.tokens.resize(static_cast<size_t>(out - r.tokens.data()));
    r.match_mask.assign(r.tokens.size(), true);
    return r;
}

TokenizedMSA parse_a3m(const std::string& path) {
    std::vector<RawRecord> records;
    try {
        util::LineReader reader(path, 256 * 1024);
        std::string header, sequence;
        std::string_view line;
        while (reader.next(line)) {
            if (line.empty()) continue;
            if (line[0] == '>') {
                // A header closes the previous record only when one is open. The new sequence
                // reserves the previous record's length as a capacity hint.
                if (!header.empty()) {
                    records.push_back({std::move(header), std::move(sequence)});
                    sequence.clear();
                    sequence.reserve(records.back().sequence.size());
                }
                header.assign(line.substr(1));
            } else {
                sequence.append(line);
            }
        }
        // The last record has no following header, so it is flushed here after the end of input.
        if (!header.empty()) records.push_back({std::move(header), std::move(sequence)});
    } catch (const IoError& e) {
        throw e.with_prefix("IO error");  // the errno and path travel on
    }
    if (records.empty()) throw FastaError("Invalid format: Empty file");

    const AlphabetMap& map = msa_alphabet_map();
    const size_t n = records.size();
    // Rounds up, so 600 records make 3 chunks of 256, 256 and 88.
    const size_t chunks = (n + kChunk - 1) / kChunk;
    TokenizedMSA msa;
    msa.row_offsets.assign(n + 1, 0);
    // Pass 1: kept length of every row; pass 2: tokens written in place.
    util::parallel_for(chunks, [&](size_t c) {
        for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i)
            msa.row_offsets[i + 1] = count_kept(records[i].sequence);
    });
    // Prefix sum over the counts: kept lengths 3, 0, 2 give offsets 0, 3, 3, 5.
    for (size_t i = 0; i < n; ++i) msa.row_offsets[i + 1] += msa.row_offsets[i];
    msa.tokens.resize(msa.row_offsets[n]);
    util::parallel_for(chunks, [&](size_t c) {
        const size_t end = std::min(n, (c + 1) * kChunk);
        for (size_t i = c * kChunk; i < end; ++i) {
            // The overlapping writer is used only when row i + 1 is non-empty and in the same
            // chunk. The last row of a chunk, or a row followed by an empty one, uses the exact
            // writer, because the slot past its end belongs to another chunk's row or to the
            // buffer's end.
            int8_t* out = msa.tokens.data() + msa.row_offsets[i];
            // The stray byte lands inside row i + 1, which this thread writes next.
            if (i + 1 < end && msa.row_length(i + 1) > 0) write_tokens_overlapping(records[i].sequence, map, out);
            else write_tokens(records[i].sequence, map, out);
            // Frees each sequence's text once it is tokenised, so raw text and tokens are not both
            // held in full.
            std::string().swap(records[i].sequence);
        }
    });
    msa.headers.reserve(n);
    for (auto& r : records) msa.headers.push_back(std::move(r.header));
    // The check for an empty file above guarantees that row 0 exists.
    msa.match_mask.assign(msa.row_length(0), true);
    LOG_DEBUG("kalvane::io::fasta", "tokenised ", n, " records from ", path);
    return msa;
}

}  // namespace kalvane::io
