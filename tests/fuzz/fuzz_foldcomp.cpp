// One compressed FoldComp entry decoded from memory.
#include <string_view>

#include "fuzz_common.hpp"
#include "io/foldcomp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::expect_clean([&] {
        (void)kalvane::io::read_foldcomp_from_reader(std::string_view(reinterpret_cast<const char*>(data), size));
    });
    return 0;
}
