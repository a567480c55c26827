// DCD reader: the whole-file parse and the frame-by-frame stream.
#include "fuzz_common.hpp"
#include "io/dcd.hpp"

// The whole-file parse runs first. Then the stream reads up to 64 frames and converts each unit
// cell it finds. A refusal in one part does not skip the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("input.dcd", data, size);
    fuzz::expect_clean([&] { (void)kalvane::io::parse_dcd(path); });
    fuzz::expect_clean([&] {
        kalvane::io::DcdReader reader(path);
        kalvane::io::DcdFrame frame;
        for (int i = 0; i < 64 && reader.read_frame_into(frame); ++i) {
            if (frame.unit_cell) (void)kalvane::io::dcd_cell_to_lengths_angles(*frame.unit_cell);
        }
    });
    return 0;
}
