// Newick reader.
#include "fuzz_common.hpp"
#include "io/newick.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The Newick parser reads from a path, so the input becomes a file first.
    const std::string path = fuzz::write_file("input.nwk", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_newick(path); });
    return 0;
}
