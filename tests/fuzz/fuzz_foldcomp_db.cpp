// A FoldComp database: input is "<index>\x01\x01\x01<lookup>\x01\x01\x01<data file>".
// Every listed id and name is fetched (at most 64 of each).
#include "fuzz_common.hpp"
#include "io/foldcomp_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace io = kalvane::io;
    // The input is cut on the three-byte separator into the index, the lookup table and the data
    // file, in that order.
    auto parts = fuzz::split<3>(std::string_view(reinterpret_cast<const char*>(data), size), "\x01\x01\x01");
    fuzz::write_file("db.index", parts[0]);
    fuzz::write_file("db.lookup", parts[1]);
    // The database is opened from this base path, and the lookup is read from base + ".lookup", so
    // the index and lookup files written above have to sit beside it.
    const std::string base = fuzz::write_file("db", parts[2]);
    fuzz::expect_clean([&] {
        io::FoldCompDb db = io::FoldCompDb::open(base);
        const auto ids = db.index().ids;
        // Each fetch gets its own expect_clean, so a throw for one id is checked separately from
        // the others.
        for (size_t i = 0; i < ids.size() && i < 64; ++i) fuzz::expect_clean([&] { (void)db.get(ids[i]); });
        // This probes the largest 32-bit id, which the parsed index need not list.
        fuzz::expect_clean([&] { (void)db.get(0xFFFFFFFFu); });
        auto names = io::read_lookup(base + ".lookup");
        size_t n = 0;
        for (const auto& entry : names) {
            // The count is incremented before the test, so names 1 to 64 are fetched and the loop
            // stops on the 65th.
            if (++n > 64) break;
            fuzz::expect_clean([&] { (void)db.get_by_name(entry.first); });
        }
    });
    return 0;
}
