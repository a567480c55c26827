/*
 * Computes partial charges with a graph network. It loads a weight bundle, runs dense layers and
 * mean-aggregating message passing over atom graphs, then shares each molecule's total charge out
 * by charge equilibration. Weights come from the compiled-in bundle, or from the file that
 * KALVANE_ESPALOMA_WEIGHTS names. espaloma_weights_in_use decodes the built-in bundle once, and
 * decodes a file again only when its bytes change. from_bytes parses the EXPA layout and keeps
 * transposed copies of each matrix for dense. infer_charges validates indices first, then runs the
 * input layer, the SAGEWeights layers and a two-output head.
 */
#include "core/chem/inference.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/espaloma_weights.hpp"
#include "util/parallel.hpp"

namespace kalvane::core::chem {

namespace {

// Assembles a little-endian value byte by byte, so it works at any alignment and on any host byte
// order.
uint32_t read_u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Little-endian f32 values from any byte offset.
std::vector<float> read_floats(const unsigned char* p, size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t bits = read_u32(p + 4 * i);
        // memcpy reinterprets the bits as a float without breaking aliasing or alignment rules.
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

// W (n_out x n_in, row-major) transposed to n_in x n_out.
std::vector<float> transposed(const std::vector<float>& w, size_t n_out, size_t n_in) {
    std::vector<float> t(w.size());
    for (size_t o = 0; o < n_out; ++o)
        for (size_t i = 0; i < n_in; ++i) t[i * n_out + o] = w[o * n_in + i];
    return t;
}

// Rows [r0, r0 + R) of out = in . W^T + b for the outputs [o0, o0 + C): the
// R x C sums stay in registers while the inputs run, so every weight loaded
// serves R rows. Each sum runs over the inputs in increasing order with the
// bias added last, whatever R, C and the instruction set.
template <size_t R, size_t C>
__attribute__((always_inline)) inline void dense_tile(const float* __restrict in, size_t n_in,
                                                      const float* __restrict wt, const float* b, size_t n_out,
                                                      size_t o0, float* __restrict out) {
    // The accumulators have fixed size R x C, so the compiler can keep them in registers and
    // vectorise over C.
    float acc[R][C] = {};
    for (size_t i = 0; i < n_in; ++i) {
        const float* w = wt + i * n_out + o0;
        for (size_t r = 0; r < R; ++r) {
            const float xi = in[r * n_in + i];
            for (size_t c = 0; c < C; ++c) acc[r][c] += xi * w[c];
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t c = 0; c < C; ++c) out[r * n_out + o0 + c] = b ? acc[r][c] + b[o0 + c] : acc[r][c];
}

// Rows [r0, r1): tiles of 4 rows x 32 outputs, then single rows, then the
// outputs past the last multiple of 32 one at a time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void dense_rows(const float* in, size_t r0, size_t r1, size_t n_in, const float* wt, const float* b, size_t n_out,
                float* out) {
    constexpr size_t kC = 32;
    // wide is n_out rounded down to a multiple of 32. For n_out = 70, tiles cover outputs 0..63
    // and the last loop handles 64..69. For the two-output head, wide is 0, so only the last loop
    // runs.
    const size_t wide = n_out - n_out % kC;
    size_t r = r0;
    for (; r + 4 <= r1; r += 4)
        for (size_t o = 0; o < wide; o += kC) dense_tile<4, kC>(in + r * n_in, n_in, wt, b, n_out, o, out + r * n_out);
    for (; r < r1; ++r)
        for (size_t o = 0; o < wide; o += kC) dense_tile<1, kC>(in + r * n_in, n_in, wt, b, n_out, o, out + r * n_out);
    for (size_t q = r0; q < r1; ++q)
        for (size_t o = wide; o < n_out; ++o) dense_tile<1, 1>(in + q * n_in, n_in, wt, b, n_out, o, out + q * n_out);
}

// out (rows x n_out) = in (rows x n_in) . W^T + b, with wt = W transposed
// (n_in x n_out). Rows are independent and are split over worker threads in
// fixed blocks, so the result does not depend on the thread count.
void dense(const float* in, size_t rows, size_t n_in, const std::vector<float>& wt, const float* b, size_t n_out,
           float* out) {
    // Blocks are a fixed 64 rows each: 200 rows make 4 blocks (0-63, 64-127, 128-191, 192-199).
    // Each block writes only its own output rows, so parallel blocks never touch the same memory.
    constexpr size_t kBlock = 64;
    const size_t blocks = (rows + kBlock - 1) / kBlock;
    auto run = [&](size_t blk) {
        dense_rows(in, blk * kBlock, std::min(rows, (blk + 1) * kBlock), n_in, wt.data(), b, n_out, out);
    };
    // A single block, or fewer than 2^20 multiply-adds (rows * n_in * n_out), runs serially on the
    // calling thread.
    if (blocks <= 1 || rows * n_in * n_out < (size_t{1} << 20)) {
        for (size_t blk = 0; blk < blocks; ++blk) run(blk);
    } else {
        util::parallel_for(blocks, run);
    }
}

}  // namespace

// An unset or empty KALVANE_ESPALOMA_WEIGHTS selects the compiled-in bundle, copied into a vector.
// Otherwise the named file is read whole with POSIX calls. Every failure becomes a
// WeightBundleError naming the path and the OS error text.
std::vector<unsigned char> espaloma_bundle_bytes() {
    const char* path = std::getenv("KALVANE_ESPALOMA_WEIGHTS");
    if (!path || !*path) {
        auto bundle = assets::espaloma_weights();
        return {bundle.begin(), bundle.end()};
    }
    const auto fail = [&](int err) {
        return WeightBundleError(std::string("cannot read ") + path + ": " + os_error_text(err));
    };
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    struct FdCloser {
        int fd;
        // Closes the descriptor on every exit, including exits by exception.
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw fail(errno);
    // A directory opens fine but cannot be read as a bundle; anything that is not
    // a regular file is refused before reading so the error names the cause.
    if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
    std::vector<unsigned char> bytes;
    // Only a regular file's size is used to reserve the vector; other file types grow as they are
    // read.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    unsigned char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A read interrupted by a signal is retried instead of being reported as an error.
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buf, buf + got);
    }
    return bytes;
}

// The layout is "EXPA", a u32 version that must be 1, and a u32 layer count. Little-endian f32
// values follow: input weights (H x F) and bias, then self weights, bias and neighbour weights for
// each layer, then output weights (2 x H) and bias. The length check rejects short data before any
// value is read, and ignores trailing bytes.
EspalomaWeights EspalomaWeights::from_bytes(std::span<const unsigned char> bytes) {
    const size_t n = bytes.size();
    if (n <= 11) throw WeightBundleError("Weight bundle too short");
    const unsigned char* p = bytes.data();
    if (std::memcmp(p, "EXPA", 4) != 0) throw WeightBundleError("Invalid weight bundle magic");
    if (read_u32(p + 4) != 1) throw WeightBundleError("Unsupported weight bundle version");
    const uint32_t layers = read_u32(p + 8);
    if (layers != kEspalomaLayers)
        throw WeightBundleError("Expected " + std::to_string(kEspalomaLayers) + " layers, found " +
                                std::to_string(layers));
    if (n - 12 < 4 * kEspalomaValueCount)
        throw WeightBundleError("Data length mismatch: expected " + std::to_string(4 * kEspalomaValueCount) +
                                ", got " + std::to_string(n - 12));
    const unsigned char* v = p + 12;
    constexpr size_t H = kEspalomaHidden, F = kEspalomaFeatures;
    EspalomaWeights w;
    size_t off = 0;
    auto take = [&](size_t count) {
        auto out = read_floats(v + 4 * off, count);
        off += count;
        return out;
    };
    w.w_in = take(H * F);
    w.b_in = take(H);
    for (size_t k = 0; k < kEspalomaLayers; ++k) {
        SAGEWeights l;
        l.w_self = take(H * H);
        l.bias = take(H);
        l.w_neigh = take(H * H);
        w.layers.push_back(std::move(l));
    }
    w.w_out = take(2 * H);
    w.b_out = take(2);
    w.wt_in = transposed(w.w_in, H, F);
    for (auto& l : w.layers) {
        l.wt_self = transposed(l.w_self, H, H);
        l.wt_neigh = transposed(l.w_neigh, H, H);
    }
    w.wt_out = transposed(w.w_out, 2, H);
    return w;
}

// The built-in bundle is decoded once into a static pointer. A file is read on every call, and its
// last bytes and decoded weights are cached under a mutex and reused when the new bytes are equal.
// Decoding runs outside the lock, so two threads may decode the same new file; the later store
// wins and both results are equal.
std::shared_ptr<const EspalomaWeights> espaloma_weights_in_use() {
    const char* path = std::getenv("KALVANE_ESPALOMA_WEIGHTS");
    if (!path || !*path) {
        static const auto built_in = [] {
            const auto bundle = assets::espaloma_weights();
            return std::make_shared<const EspalomaWeights>(EspalomaWeights::from_bytes(bundle));
        }();
        return built_in;
    }
    auto bytes = espaloma_bundle_bytes();
    static std::mutex mutex;
    static std::vector<unsigned char> last_bytes;
    static std::shared_ptr<const EspalomaWeights> last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (last && bytes == last_bytes) return last;
    }
    auto decoded = std::make_shared<const EspalomaWeights>(EspalomaWeights::from_bytes(bytes));
    std::lock_guard<std::mutex> lock(mutex);
    last_bytes = std::move(bytes);
    last = decoded;
    return decoded;
}

// features holds F floats per atom, so n = features.size() / F. Edges are the first min(senders,
// receivers) pairs. Every index is checked before any arithmetic, so bad input throws
// ChargeInputError instead of reading out of range.
std::vector<float> infer_charges(const EspalomaWeights& weights, const std::vector<float>& features,
                                 const std::vector<uint32_t>& senders, const std::vector<uint32_t>& receivers,
                                 const std::vector<uint32_t>& segment_ids, size_t num_graphs,
                                 const std::vector<float>& total_charges) {
    constexpr size_t H = kEspalomaHidden, F = kEspalomaFeatures;
    const size_t n = features.size() / F;
    const size_t n_edges = std::min(senders.size(), receivers.size());
    for (size_t e = 0; e < n_edges; ++e) {
        if (senders[e] >= n)
            throw ChargeInputError("sender index " + std::to_string(senders[e]) + " at edge " + std::to_string(e) +
                                   " is out of range for " + std::to_string(n) + " atoms");
        if (receivers[e] >= n)
            throw ChargeInputError("receiver index " + std::to_string(receivers[e]) + " at edge " +
                                   std::to_string(e) + " is out of range for " + std::to_string(n) + " atoms");
    }
    if (segment_ids.size() < n)
        throw ChargeInputError("segment_ids has " + std::to_string(segment_ids.size()) + " entries for " +
                               std::to_string(n) + " atoms");
    // num_graphs only bounds the ids; the per-molecule sums are sized by the
    // largest id in use, so a huge num_graphs costs nothing.
    size_t used_graphs = 0;
    for (size_t i = 0; i < n; ++i) {
        used_graphs = std::max(used_graphs, size_t{segment_ids[i]} + 1);
        if (segment_ids[i] >= num_graphs)
            throw ChargeInputError("segment id " + std::to_string(segment_ids[i]) + " of atom " + std::to_string(i) +
                                   " is out of range for " + std::to_string(num_graphs) + " graphs");
        if (segment_ids[i] >= total_charges.size())
            throw ChargeInputError("total_charges has no entry for molecule " + std::to_string(segment_ids[i]) +
                                   " (" + std::to_string(total_charges.size()) + " given)");
    }

    std::vector<float> h(n * H), self(n * H), agg(n * H), neigh(n * H);
    const EspalomaWeights& w = weights;
    dense(features.data(), n, F, w.wt_in, w.b_in.data(), H, h.data());
    // Input layer: each atom's state becomes tanh(W_in x + b_in).
    for (float& x : h) x = std::tanh(x);
    std::vector<uint32_t> in_degree(n, 0);
    // Each layer divides the summed sender states of an atom by its in-degree, giving a mean.
    // Atoms with no incoming edge keep a zero aggregate.
    for (size_t e = 0; e < n_edges; ++e) ++in_degree[receivers[e]];
    for (const auto& layer : w.layers) {
        dense(h.data(), n, H, layer.wt_self, layer.bias.data(), H, self.data());
        std::fill(agg.begin(), agg.end(), 0.0f);
        for (size_t e = 0; e < n_edges; ++e) {
            const float* src = &h[size_t{senders[e]} * H];
            float* dst = &agg[size_t{receivers[e]} * H];
            for (size_t c = 0; c < H; ++c) dst[c] += src[c];
        }
        for (size_t i = 0; i < n; ++i)
            if (in_degree[i] > 0)
                for (size_t c = 0; c < H; ++c) agg[i * H + c] /= static_cast<float>(in_degree[i]);
        dense(agg.data(), n, H, layer.wt_neigh, nullptr, H, neigh.data());
        // The new state is ReLU(self + neighbour). Overwriting h here is fine because both
        // projections that read it have already finished.
        for (size_t i = 0; i < n * H; ++i) h[i] = std::max(self[i] + neigh[i], 0.0f);
    }
    std::vector<float> out(n * 2);
    // The head gives two values per atom, e = out[2i] and s = out[2i+1], used below to equilibrate
    // the charges.
    dense(h.data(), n, H, w.wt_out, w.b_out.data(), 2, out.data());

    // Charge equilibration per molecule.
    std::vector<float> a(used_graphs, 0.0f), b(used_graphs, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const float inv = 1.0f / out[2 * i + 1];
        a[segment_ids[i]] += inv;
        b[segment_ids[i]] += out[2 * i] * inv;
    }
    std::vector<float> q(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t g = segment_ids[i];
        const float inv = 1.0f / out[2 * i + 1];
        // q = (Q + sum e/s) / (s * sum 1/s) - e/s, so the charges of a molecule sum to its total
        // Q. For example, e = (1, -1), s = (1, 1) and Q = 1 give a = 2, b = 0 and q = (-0.5, 1.5),
        // which sums to 1.
        q[i] = (total_charges[g] + b[g]) * inv / a[g] - inv * out[2 * i];
    }
    return q;
}

}  // namespace kalvane::core::chem
