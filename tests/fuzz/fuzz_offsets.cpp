// The XTC offsets sidecar: input is "<trajectory>\x01\x01\x01<sidecar>". The
// sidecar's recorded file size and modification time are set to the
// trajectory's, so that magic, version, atom count and the offsets themselves
// are what varies and the reader has to check them.
#include <sys/stat.h>

#include <cstring>

#include "fuzz_common.hpp"
#include "io/xtc_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace io = kalvane::io;
    auto parts = fuzz::split<2>(std::string_view(reinterpret_cast<const char*>(data), size), "\x01\x01\x01");
    const std::string path = fuzz::write_file("input.xtc", parts[0]);
    std::string sidecar(parts[1]);
    if (sidecar.size() >= io::OffsetCache::kHeaderSize) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) std::abort();
        auto put = [&](size_t at, uint64_t v, int n) {
            for (int i = 0; i < n; ++i) sidecar[at + i] = static_cast<char>(v >> (8 * i));
        };
        put(6, static_cast<uint64_t>(st.st_mtim.tv_sec), 8);
        put(14, static_cast<uint64_t>(st.st_mtim.tv_nsec), 4);
        put(18, static_cast<uint64_t>(st.st_size), 8);
    }
    fuzz::write_file("input.xtc.offsets", sidecar);
    fuzz::expect_clean([&] {
        io::XtcReader reader(path);
        const size_t n = reader.frame_count();
        (void)reader.n_atoms();
        for (size_t i = 0; i < n && i < 32; ++i) fuzz::expect_clean([&] { (void)reader.read_frame_at(i); });
    });
    fuzz::expect_clean([&] { (void)io::read_xtc_lazy(path, 1, std::nullopt); });
    fuzz::expect_clean([&] { (void)io::read_xtc_parallel(path, 1, std::vector<size_t>{0}); });
    return 0;
}
