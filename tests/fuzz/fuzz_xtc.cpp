// XTC: one sequential pass over the whole file (the full reader).
#include "fuzz_common.hpp"
#include "io/xtc_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("input.xtc", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_xtc_file(path); });
    return 0;
}
