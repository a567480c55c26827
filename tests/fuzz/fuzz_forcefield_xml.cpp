// Force-field XML reader.
#include "forcefield/xml_parser.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader takes a path, so the fuzz bytes are written to a file first.
    const std::string path = fuzz::write_file("input.xml", data, size);
    fuzz::expect_clean([&] { (void)kalvane::forcefield::parse_forcefield_xml(path); });
    return 0;
}
