// mmCIF reader, then the structure pipeline on what it read.
#include "fuzz_common.hpp"
#include "io/mmcif.hpp"
#include "pipeline/parse_structure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("input.cif", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_mmcif_file(path); });
    kalvane::core::OutputSpec spec;
    // The last input byte picks the output options, and empty input gives 0.
    const uint8_t flags = size ? data[size - 1] : 0;
    // For example, 0x35 gives coordinate format 1 (53 % 4), with bond inference on (0x10) and
    // HETATM records included (0x20).
    spec.coord_format = static_cast<kalvane::core::CoordFormat>(flags % 4);
    spec.infer_bonds = flags & 0x10;
    spec.include_hetatm = flags & 0x20;
    fuzz::expect_clean([&] { (void)kalvane::pipeline::parse_structure(path, spec); });
    return 0;
}
