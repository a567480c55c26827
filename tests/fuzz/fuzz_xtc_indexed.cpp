// XTC random access: offset scan (and the sidecar it writes), frame and atom
// counts, lazy and parallel strided reads with an atom selection, distograms.
#include "fuzz_common.hpp"
#include "io/xtc_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace io = kalvane::io;
    fuzz::remove_file("input.xtc.offsets");
    const std::string path = fuzz::write_file("input.xtc", data, size);
    const uint8_t flags = size ? data[size - 1] : 0;
    fuzz::expect_clean([&] { (void)io::xtc_frame_count(path); });
    fuzz::expect_clean([&] { (void)io::xtc_n_atoms(path); });
    fuzz::expect_clean([&] { (void)io::read_xtc_lazy(path, 1 + flags % 3, std::nullopt); });
    // Second pass: through the sidecar written by the first.
    fuzz::expect_clean([&] { (void)io::read_xtc_parallel(path, 1, std::vector<size_t>{0, size_t(flags % 16)}); });
    fuzz::expect_clean([&] {
        size_t n_frames = 0;
        (void)io::read_xtc_ca_distogram(path, {0, 1, size_t(flags % 12)}, 1, &n_frames);
    });
    return 0;
}
