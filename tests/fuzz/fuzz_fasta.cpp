// FASTA/A3M reader.
#include "fuzz_common.hpp"
#include "io/fasta.hpp"

// The input is written as an .a3m file and parsed. Reader refusals are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("input.a3m", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_a3m(path); });
    return 0;
}
