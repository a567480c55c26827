// The npz reader, directly and as the legacy offsets import of an XTC
// trajectory: input is "<trajectory>\x01\x01\x01<npz archive>".
#include "fuzz_common.hpp"
#include "io/npz.hpp"
#include "io/xtc_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace io = kalvane::io;
    auto parts = fuzz::split<2>(std::string_view(reinterpret_cast<const char*>(data), size), "\x01\x01\x01");
    // Removing any offsets sidecar left by an earlier input means that only the npz written below
    // can supply the offsets.
    fuzz::remove_file("input.xtc.offsets");
    const std::string path = fuzz::write_file("input.xtc", parts[0]);
    // The archive goes under the hidden name beside the trajectory, where the legacy offsets
    // import looks for it.
    const std::string npz = fuzz::write_file(".input.xtc_offsets.npz", parts[1]);
    fuzz::expect_clean([&] {
        io::NpzArchive archive(npz);
        // Each of these names is tried both as an array and as a scalar, so a missing or wrongly
        // typed entry is exercised either way.
        for (const char* name : {"offsets", "size", "n_atoms", "ctime"}) {
            if (auto a = archive.array(name)) (void)a->element_count();
            (void)io::npz_scalar_as_u64(archive, name);
        }
    });
    (void)io::parse_npy(reinterpret_cast<const unsigned char*>(parts[1].data()), parts[1].size());
    fuzz::expect_clean([&] {
        io::XtcReader reader(path);
        const size_t n = reader.frame_count();
        // At most 32 frames are read by index, however many frames the offsets claim.
        for (size_t i = 0; i < n && i < 32; ++i) fuzz::expect_clean([&] { (void)reader.read_frame_at(i); });
    });
    return 0;
}
