// PQR reader.
#include "fuzz_common.hpp"
#include "io/pqr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The PQR parser takes a path, so the raw bytes are written to a file.
    const std::string path = fuzz::write_file("input.pqr", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_pqr_file(path); });
    return 0;
}
