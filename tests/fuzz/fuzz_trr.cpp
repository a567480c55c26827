// TRR reader.
#include "fuzz_common.hpp"
#include "io/trr.hpp"
#include "io/xdr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("input.trr", data, size);
    fuzz::expect_clean([&] {
        // The positions are always flattened.
        kalvane::io::TrrTrajectory t = kalvane::io::parse_trr(path);
        (void)kalvane::io::flatten_frames(t.positions);
        // Velocities are optional in the parsed trajectory and are flattened only when present.
        if (t.velocities) (void)kalvane::io::flatten_frames(*t.velocities);
    });
    return 0;
}
