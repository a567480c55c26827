/*
 * Tests for reading and writing trajectory formats and the helpers around them: XDR strings and
 * padding, XTC frame decoding, the indexed XTC reader with its offset sidecar, TRR and DCD
 * parsing, DCD writing, NPY/NPZ parsing and minimum-image pair distances. The helpers build
 * big-endian byte strings by hand, and each test writes them to a temporary file before reading
 * them back. Truncated data is reported as an IoFailure whose is_eof() is true, and malformed data
 * as one where it is false, so many cases check that flag. XtcReader scans a file once and stores
 * its frame offsets in a sidecar keyed by file size, modification time and atom count. A later
 * reader reuses those offsets only while all three still match and the offsets are plausible;
 * otherwise it scans again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "geometry/distances.hpp"
#include "io/dcd.hpp"
#include "io/npz.hpp"
#include "io/trr.hpp"
#include "io/xdr.hpp"
#include "io/xtc.hpp"
#include "io/xtc_reader.hpp"
#include "test_helpers.hpp"

using namespace kalvane;
using namespace kalvane::io;
using kalvane::geometry::pairwise_distances_mic;
namespace fs = std::filesystem;

namespace {

// Writes the most significant byte first, as XDR requires; for example 13 becomes the bytes 00 00
// 00 0D.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
// memcpy copies the float's bit pattern without breaking aliasing rules, so 1.0f becomes 3F 80 00
// 00.
std::string bef(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return be32(u);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The default-constructed istreambuf_iterator is the end-of-stream sentinel, so the whole file
    // is read.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string real_xtc() { return (test::testdata() / "trajectories" / "1l2y.xtc").string(); }

// A fresh private directory per test.
fs::path fresh_dir(const std::string& name) {
    // Removing first means leftovers from an earlier run, such as a stored sidecar, cannot change
    // this run's outcome.
    auto d = test::temp_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// An uncompressed XTC frame (natoms <= 9).
std::string small_xtc_frame(int32_t magic, uint32_t natoms, uint32_t step, float time) {
    // The header is magic, natoms, step and time, followed by a nine-float box whose diagonal (k =
    // 0, 4, 8) is 3.0, followed by natoms again: 16 + 36 + 4 = 56 bytes. The positions follow as 3
    // * natoms raw floats, which is 108 bytes for 9 atoms, with coordinate i set to 0.5 * i.
    std::string s = be32(static_cast<uint32_t>(magic)) + be32(natoms) + be32(step) + bef(time);
    for (int k = 0; k < 9; ++k) s += bef(k % 4 == 0 ? 3.0f : 0.0f);
    s += be32(natoms);
    for (uint32_t i = 0; i < 3 * natoms; ++i) s += bef(0.5f * static_cast<float>(i));
    return s;
}

}  // namespace

TEST(Xdr, StringsAndSkipConsumePadding) {
    struct Case {
        std::string bytes;
        uint64_t expected_pos;
        bool is_string;
        uint64_t skip;
    };
    // A 13-byte string is padded to 16 bytes, so reading ends at 4 + 16 = 20; the 12-byte string
    // needs no padding. For the skip cases, skip(5) rounds up to 8 and skip(8) stays at 8.
    std::string s13 = be32(13) + std::string("GMX_trn_file\0", 13) + std::string(3, '\0') + "TAIL";
    std::string s12 = be32(12) + "GMX_trn_file" + "TAIL";
    std::string raw = std::string(16, 'x');
    const Case cases[] = {
        {s13, 4 + 16, true, 0},
        {s12, 4 + 12, true, 0},
        {raw, 0, false, 0},
        {raw, 8, false, 5},
        {raw, 8, false, 8},
    };
    // Each case gets its own temporary file name.
    int n = 0;
    for (const Case& c : cases) {
        auto path = test::write_temp("xdr_" + std::to_string(n++), c.bytes);
        InputFile f(path);
        XdrReader x(f);
        if (c.is_string) {
            std::string s = x.read_string();
            // Only 12 characters are compared because the 13-byte string carries a trailing NUL.
            EXPECT_EQ(s.substr(0, 12), "GMX_trn_file");
        } else {
            x.skip(c.skip);
        }
        EXPECT_EQ(f.tell(), c.expected_pos);
    }
}

TEST(Xdr, ShortReadsAreEndOfFileAndHugeStringsAreRejected) {
    // The length is 0xFFFFFFF0 but only two bytes follow. The error must be a size refusal (not
    // EOF), raised before any read or allocation of that length.
    auto path = test::write_temp("xdr_short", be32(0xFFFFFFF0u) + "ab");
    InputFile f(path);
    XdrReader x(f);
    try {
        x.read_string();
        FAIL() << "expected an error";
    } catch (const IoFailure& e) {
        EXPECT_FALSE(e.is_eof());  // refused before any allocation
    }
    // From offset 4 only two bytes remain, fewer than one int32, so the short read is reported as
    // end of file.
    f.seek(4);
    try {
        x.read_i32();
        FAIL() << "expected an error";
    } catch (const IoFailure& e) {
        EXPECT_TRUE(e.is_eof());
    }
}

TEST(XtcDecoder, HeaderScanMatchesFullDecodeOnRealFile) {
    KALVANE_REQUIRE_TESTDATA();
    XtcDecoder d(real_xtc());
    std::vector<uint64_t> ends;
    // Headers are read until EOF; skip_positions returns the offset where the frame ends, which is
    // where the next one starts.
    for (;;) {
        XtcHeader h;
        try {
            h = d.read_header();
        } catch (const IoFailure& e) {
            ASSERT_TRUE(e.is_eof());
            break;
        }
        EXPECT_EQ(h.natoms, 304u);
        ends.push_back(d.skip_positions(h));
    }
    // The last frame's end equals the file size, so the scan leaves no trailing bytes.
    ASSERT_EQ(ends.size(), 38u);
    EXPECT_EQ(ends.back(), fs::file_size(real_xtc()));
    d.rewind();
    auto frames = d.read_all_frames();
    ASSERT_EQ(frames.size(), 38u);
    // Random access to a frame start gives the same frame as the sequential pass.
    XtcFrame f = d.read_frame_at(ends[9]);
    EXPECT_EQ(f.positions, frames[10].positions);
    EXPECT_EQ(f.step, frames[10].step);
    EXPECT_FLOAT_EQ(frames[10].precision, 10000.0f);
}

TEST(XtcDecoder, TruncatedLastFrameIsDroppedByTheSequentialPass) {
    KALVANE_REQUIRE_TESTDATA();
    std::string data = read_all(real_xtc());
    // Removing 100 bytes leaves the last frame's compressed block incomplete.
    std::string cut = data.substr(0, data.size() - 100);  // ends inside the last compressed block
    auto path = test::write_temp("cut.xtc", cut);
    XtcDecoder d(path);
    uint64_t last = 0;
    // The header scan trusts the stored byte counts, so the 38th end lands past the truncated
    // size; only the full decode notices the missing data.
    for (int i = 0; i < 38; ++i) last = d.skip_positions(d.read_header());
    EXPECT_GT(last, cut.size());
    d.rewind();
    uint64_t data_end = 0;
    // The optional out-pointer receives the offset where the last whole frame ends.
    EXPECT_EQ(d.read_all_frames(&data_end).size(), 37u);
    // The offset where the 37 whole frames end, the same from the scan of the indexed reader.
    d.rewind();
    uint64_t end37 = 0;
    for (int i = 0; i < 37; ++i) end37 = d.skip_positions(d.read_header());
    EXPECT_EQ(data_end, end37);
    auto dir = fresh_dir("reader_cut");
    std::string traj = (dir / "cut.xtc").string();
    fs::copy_file(path, traj);
    XtcReader r(traj);
    EXPECT_EQ(r.frame_count(), 37u);
    EXPECT_EQ(r.data_end(), end37);
    // This second reader finds the sidecar the first one wrote.
    XtcReader again(traj);  // offsets from the sidecar now
    EXPECT_EQ(again.data_end(), end37);
    EXPECT_EQ(again.offset_source(), XtcReader::OffsetSource::Sidecar);
    // With three extra arguments the message names the frame the data stops inside. The DCD call
    // below passes a header frame count of 3, and because the data end equals the file size (500),
    // the message reads "the end of the file".
    EXPECT_EQ(cut_short_message("XTC", traj, 37, end37, cut.size()),
              "XTC file '" + traj + "' is cut short: read 37 complete frames; the data stops at byte offset " +
                  std::to_string(end37) + ", inside frame 38 (the file has " + std::to_string(cut.size()) +
                  " bytes; the rest is ignored)");
    EXPECT_EQ(cut_short_message("DCD", "a.dcd", 1, 500, 500, 3),
              "DCD file 'a.dcd' holds fewer frames than its header's 3: read 1 complete frame; the data stops at "
              "byte offset 500 (the end of the file)");
}

TEST(XtcDecoder, UncompressedSmallFramesAndLargeMagic) {
    std::string nine = small_xtc_frame(1995, 9, 7, 1.5f);
    // 56 header bytes plus 9 * 12 position bytes make 164 bytes.
    EXPECT_EQ(nine.size(), 56u + 108u);
    auto path = test::write_temp("nine.xtc", nine + small_xtc_frame(1995, 9, 8, 2.5f));
    XtcDecoder d(path);
    XtcHeader h = d.read_header();
    // The first frame ends at byte 164, where the second begins.
    EXPECT_EQ(d.skip_positions(h), 56u + 108u);
    d.rewind();
    auto frames = d.read_all_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].step, 8u);
    // Position 26 of the second frame is 0.5 * 26 = 13.
    EXPECT_FLOAT_EQ(frames[1].positions[26], 13.0f);
    // These small frames store no precision, so 1000 is the value the decoder supplies.
    EXPECT_FLOAT_EQ(frames[0].precision, 1000.0f);
}

TEST(XtcDecoder, Magic2023CarriesA64BitByteCount) {
    KALVANE_REQUIRE_TESTDATA();
    // Re-encode the first real frame with the large-system magic: same compressed
    // bytes, byte count widened to 64 bits.
    XtcDecoder src(real_xtc());
    XtcHeader h = src.read_header();
    uint64_t end = src.skip_positions(h);
    std::string data = read_all(real_xtc()).substr(0, end);
    // The magic at bytes 0-3 is replaced with 2023, and a zero high word is inserted before the
    // 32-bit byte count at offset 88. The frame therefore grows by four bytes, which the expected
    // end + 4 below confirms.
    std::string large = be32(2023) + data.substr(4, 84) + be32(0) + data.substr(88);
    auto path = test::write_temp("large.xtc", large);
    XtcDecoder d(path);
    XtcHeader lh = d.read_header();
    EXPECT_EQ(lh.magic, 2023);
    EXPECT_EQ(d.skip_positions(lh), end + 4);
    d.rewind();
    src.rewind();
    // Identical positions show that the wider count leaves the compressed data's decoding
    // unchanged.
    EXPECT_EQ(d.read_frame_here().positions, src.read_frame_here().positions);
}

TEST(XtcDecoder, BadInputIsAnErrorNotACrash) {
    KALVANE_REQUIRE_TESTDATA();
    std::string data = read_all(real_xtc());
    struct Case {
        std::string name;
        std::string bytes;
        bool eof;
    };
    // 1996 is not an accepted magic, so the frame is refused as malformed.
    std::string bad_magic = be32(1996) + data.substr(4);
    // The atom count 0xFFFFFFFF is negative when read as int32.
    std::string negative = data.substr(0, 4) + be32(0xFFFFFFFFu) + data.substr(8);
    // Claims 2^31-1 atoms over a tiny compressed block: refused before sizing buffers.
    std::string absurd = data.substr(0, 4) + be32(0x7FFFFFFF) + data.substr(8, 44) + be32(0x7FFFFFFF) + data.substr(56);
    // A byte count larger than the file is treated as truncation, so this is the only case
    // expected to report EOF.
    std::string huge_block = data.substr(0, 88) + be32(0xFFFFFFF0u) + data.substr(92);
    // The 0xFF fill gives the decoder nonsense bits, which must be refused as malformed rather
    // than read out of bounds.
    std::string garbage = data.substr(0, 92) + std::string(1550, '\xff') + data.substr(92 + 1552);
    const Case cases[] = {{"magic", bad_magic, false},  {"neg", negative, false}, {"absurd", absurd, false},
                          {"huge", huge_block, true},   {"garbage", garbage, false}};
    for (const Case& c : cases) {
        auto path = test::write_temp("bad_" + c.name + ".xtc", c.bytes);
        XtcDecoder d(path);
        try {
            d.read_frame_here();
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.is_eof(), c.eof) << c.name << ": " << e.what();
        }
    }
}

TEST(Distances, MinimumImageAndFallbacks) {
    // Results follow pair order (0,1), (0,2), (1,2). With a 10-unit box, 9 wraps to 1, a
    // separation of exactly half the box (5) stays 5, and 9 - 5 = 4.
    std::vector<std::array<float, 3>> pts = {{0, 0, 0}, {9, 0, 0}, {5, 0, 0}};
    std::array<float, 3> box = {10, 10, 10};
    auto d = pairwise_distances_mic(pts, &box);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_FLOAT_EQ(d[0], 1.0f);  // (0,1) through the boundary
    EXPECT_FLOAT_EQ(d[1], 5.0f);  // (0,2) exactly half the box stays
    EXPECT_FLOAT_EQ(d[2], 4.0f);  // (1,2)
    // Zero, negative, NaN and infinite edges all fall back to plain distances, so pair (0,1) stays
    // 9.
    for (std::array<float, 3> unusable : {std::array<float, 3>{0, 0, 0}, {10, -1, 10}, {10, NAN, 10}, {INFINITY, 10, 10}}) {
        auto e = pairwise_distances_mic(pts, &unusable);
        EXPECT_FLOAT_EQ(e[0], 9.0f);
    }
    EXPECT_FLOAT_EQ(pairwise_distances_mic(pts, nullptr)[0], 9.0f);
    // A single point forms no pair, so the result is empty.
    EXPECT_TRUE(pairwise_distances_mic({{1, 2, 3}}, &box).empty());
}

TEST(OffsetCache, ExactLayoutAndRoundTrip) {
    FileMetadata meta;
    meta.size = 123456;
    meta.mtime_secs = 1700000000;
    meta.mtime_nanos = 987654321;
    OffsetCache c = OffsetCache::from_metadata(meta, 304, {0, 1000, 2100});
    auto bytes = c.serialize();
    // The record is a 42-byte fixed part plus 8 bytes for each of the 3 offsets.
    ASSERT_EQ(bytes.size(), 42u + 24u);
    const unsigned char head[] = {0x43, 0x54, 0x58, 0x4B, 2, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), head, 6), 0);
    EXPECT_EQ(bytes[34], 3);   // count
    EXPECT_EQ(bytes[26], 0x30);  // natoms 304 = 0x130, little-endian
    EXPECT_EQ(bytes[27], 0x01);
    // The cache matches only while file size, both modification-time fields and the atom count
    // agree; a change of one nanosecond is enough to invalidate it.
    EXPECT_TRUE(c.matches(meta, 304));
    EXPECT_FALSE(c.matches(meta, 305));
    meta.mtime_nanos += 1;
    EXPECT_FALSE(c.matches(meta, 304));

    FileMetadata old;
    // A negative modification time is stored as zero in both fields.
    old.mtime_secs = -5;
    old.mtime_nanos = 7;
    OffsetCache pre = OffsetCache::from_metadata(old, 1, {0});
    EXPECT_EQ(pre.mtime_secs, 0u);
    EXPECT_EQ(pre.mtime_nanos, 0u);

    auto dir = fresh_dir("cache_roundtrip");
    std::string traj = (dir / "t.xtc").string();
    c.store(traj);
    auto loaded = OffsetCache::load(OffsetCache::sidecar_path(traj));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->offsets, c.offsets);
    EXPECT_EQ(loaded->mtime_nanos, 987654321u);
    // Truncated inside the offsets: not a record.
    std::string raw = read_all(OffsetCache::sidecar_path(traj));
    // Dropping three bytes leaves the last offset incomplete, so load returns no value.
    test::write_temp("short.offsets", raw.substr(0, raw.size() - 3));
    EXPECT_FALSE(OffsetCache::load((test::temp_dir() / "short.offsets").string()).has_value());
}

TEST(OffsetCache, StoreNeverWritesThroughAPlantedLink) {
    auto dir = fresh_dir("cache_link");
    std::string traj = (dir / "t.xtc").string();
    std::string victim = (dir / "victim.txt").string();
    { std::ofstream(victim) << "precious"; }
    // The link sits at the sidecar's name plus ".tmp"; the store must neither follow it nor
    // overwrite the victim.
    fs::create_symlink(victim, OffsetCache::sidecar_path(traj) + ".tmp");
    OffsetCache c = OffsetCache::from_metadata(FileMetadata{}, 10, {0, 64});
    c.store(traj);
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_TRUE(OffsetCache::load(OffsetCache::sidecar_path(traj)).has_value());
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // victim, planted link, sidecar: no temporary left behind

    // A directory that cannot be written: the store fails and leaves nothing.
    if (geteuid() != 0) {
        auto ro = fresh_dir("cache_ro");
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(c.store((ro / "t.xtc").string()), Error);
        // Write permission is restored so a later fresh_dir can remove the directory.
        fs::permissions(ro, fs::perms::owner_all);
    }
}

TEST(XtcReader, SidecarIsCreatedReusedAndInvalidatedByTouch) {
    KALVANE_REQUIRE_TESTDATA();
    auto dir = fresh_dir("reader_cache");
    std::string traj = (dir / "t.xtc").string();
    fs::copy_file(real_xtc(), traj);
    {
        XtcReader r(traj);
        EXPECT_EQ(r.frame_count(), 38u);
        // The first open has no sidecar, so it scans and then writes one.
        EXPECT_EQ(r.offset_source(), XtcReader::OffsetSource::Scan);
    }
    {
        XtcReader r(traj);
        EXPECT_EQ(r.n_atoms(), 304u);
        EXPECT_EQ(r.offset_source(), XtcReader::OffsetSource::Sidecar);
        // With 38 frames the valid indices are 0 to 37.
        EXPECT_THROW(r.read_frame_at(38), XtcError);
        EXPECT_EQ(r.read_frame_at(37).step, XtcDecoder(traj).read_all_frames().back().step);
    }
    // Moving the modification time forward by 5 seconds makes the stored record stale, so the next
    // reader scans again.
    fs::last_write_time(traj, fs::last_write_time(traj) + std::chrono::seconds(5));
    {
        XtcReader r(traj);
        EXPECT_EQ(r.frame_count(), 38u);
        EXPECT_EQ(r.offset_source(), XtcReader::OffsetSource::Scan);
    }
}

TEST(Trr, RejectsNegativeAndAbsurdAtomCounts) {
    auto header = [](int32_t natoms, int32_t x_size) {
        std::string s = be32(1993) + be32(13) + be32(12) + std::string("GMX_trn_file", 12);
        // natoms sits in the eleventh int and the position block size in the eighth; the 36 in the
        // third matches the nine box floats written below.
        int32_t h[13] = {0, 0, 36, 0, 0, 0, 0, x_size, 0, 0, natoms, 1, 0};
        for (int32_t v : h) s += be32(static_cast<uint32_t>(v));
        s += bef(0.0f) + bef(0.0f);
        for (int k = 0; k < 9; ++k) s += bef(1.0f);
        return s;
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"neg", header(-5, 60), "Invalid TRR file: negative atom count -5"},
        // The positions a header claims must be in the file before memory is sized for them.
        {"absurd", header(0x7FFFFFFF, 12),
         "Invalid TRR file: No frames found in TRR file (the file ends inside its first frame, after " +
             std::to_string(header(0x7FFFFFFF, 12).size()) + " bytes)"},
        {"magic", be32(1994) + header(1, 12).substr(4), "Invalid TRR file: Invalid TRR magic: expected 1993, got 1994"},
        {"empty", "", "Invalid TRR file: No frames found in TRR file"},
        // Found by fuzzing: 86 bytes asking for 15 GB of zero-filled positions.
        {"no-data", header(1300000000, 0),
         "Invalid TRR file: a frame claims 1300000000 atoms but holds no positions, velocities or forces"},
    };
    for (const Case& c : cases) {
        auto path = test::write_temp("bad_" + c.name + ".trr", c.bytes);
        try {
            parse_trr(path);
            ADD_FAILURE() << c.name;
        } catch (const TrrError& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
    }
}

TEST(Dcd, WriterKeepsTheFileValidAfterEveryFrame) {
    auto dir = fresh_dir("dcd_writer");
    std::string path = (dir / "w.dcd").string();
    // Four atoms, a time step of 0.25, and a unit cell stored with each frame.
    DcdWriter w(path, 4, 0.25f, true);
    // The file is already readable, with zero frames, right after construction.
    EXPECT_EQ(parse_dcd(path).num_frames, 0u);
    std::vector<float> xyz(12);
    for (int frame = 0; frame < 3; ++frame) {
        // Values are distinct for each frame, so the last 12 coordinates identify which frame was
        // read.
        for (size_t i = 0; i < xyz.size(); ++i) xyz[i] = static_cast<float>(frame * 100 + static_cast<int>(i));
        std::array<double, 6> cell = {10.0 + frame, 20, 30, 60, 70, 80};
        w.write_frame(xyz.data(), &cell);
        DcdTrajectory t = parse_dcd(path);
        ASSERT_EQ(t.num_frames, static_cast<size_t>(frame + 1));
        EXPECT_EQ(std::vector<float>(t.coordinates.end() - 12, t.coordinates.end()), xyz);
        EXPECT_NEAR((*t.unit_cells)[6 * frame + 0], 10.0 + frame, 1e-12);
        EXPECT_NEAR((*t.unit_cells)[6 * frame + 3], 60.0, 1e-12);
        EXPECT_NEAR((*t.unit_cells)[6 * frame + 5], 80.0, 1e-12);
    }
    w.finalize();
    DcdReader r(path);
    EXPECT_FLOAT_EQ(r.delta, 0.25f);
    EXPECT_EQ(r.n_frames, 3u);
    // Writing after finalize is refused.
    EXPECT_THROW(w.write_frame(xyz.data(), nullptr), DcdError);
    try {
        // A missing parent directory yields an IoError that carries ENOENT and the failing path.
        DcdWriter((dir / "missing" / "x.dcd").string(), 1, 1.0f, false);
        ADD_FAILURE() << "created a file in a missing folder";
    } catch (const IoError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.path(), (dir / "missing" / "x.dcd").string());
    }
}

TEST(Distances, VectorisedKernelEqualsPlainArithmetic) {
    // Exactly the documented arithmetic, one pair at a time.
    auto reference = [](const std::vector<std::array<float, 3>>& p, const float* L) {
        std::vector<float> out;
        for (size_t i = 0; i < p.size(); ++i)
            for (size_t j = i + 1; j < p.size(); ++j) {
                float d[3];
                for (int a = 0; a < 3; ++a) {
                    d[a] = p[j][static_cast<size_t>(a)] - p[i][static_cast<size_t>(a)];
                    if (L) d[a] = d[a] - L[a] * std::round(d[a] / L[a]);
                }
                out.push_back(std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]));
            }
        return out;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-60.0f, 60.0f);
    std::vector<std::array<float, 3>> pts(37);
    for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
    // Against pts[4] the differences are 5, -5 and 15, giving quotients of ±0.5 and 1.5, which
    // std::round moves away from zero.
    pts[3] = {5.0f, -5.0f, 15.0f};  // exact half-box differences against pts[4]
    pts[4] = {0.0f, 0.0f, 0.0f};
    pts[5] = {3e9f, -2e9f, 1e-30f};  // far beyond the integer range of a float quotient
    std::array<float, 3> box = {10.0f, 10.0f, 10.0f};
    const float L[3] = {10.0f, 10.0f, 10.0f};
    auto got = pairwise_distances_mic(pts, &box);
    auto want = reference(pts, L);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], want[k]) << k;
    // Without a box, no wrapping is applied and results must still be identical.
    EXPECT_EQ(pairwise_distances_mic(pts, nullptr), reference(pts, nullptr));
}

TEST(Npz, MalformedImagesAndArchivesAreRefused) {
    auto npy = [](const std::string& header, const std::string& payload) {
        std::string h = header;
        while ((10 + h.size() + 1) % 64 != 0) h += ' ';
        h += '\n';
        std::string s = std::string("\x93NUMPY\x01\x00", 8);
        s += static_cast<char>(h.size() & 0xFF);
        s += static_cast<char>(h.size() >> 8);
        return s + h + payload;
    };
    std::string eight(8, '\x01');
    // The 8-byte payload holds exactly one little-endian int64.
    auto ok = npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1,), }", eight);
    auto a = parse_npy(reinterpret_cast<const unsigned char*>(ok.data()), ok.size());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->shape, std::vector<uint64_t>{1});
    EXPECT_EQ(a->descr, "<i8");
    // The bad cases are: a shape of 2^40 elements, a shape product that overflows 64 bits, a shape
    // of 2 with only 8 bytes, a missing fortran_order, a header cut after 9 bytes, and a damaged
    // magic.
    for (const std::string& bad : {
             npy("{'descr': '<i8', 'fortran_order': False, 'shape': (1099511627776,), }", eight),
             npy("{'descr': '<i8', 'fortran_order': False, 'shape': (4294967296, 4294967296, 16), }", eight),
             npy("{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }", eight),
             npy("{'descr': '<i8', 'shape': (1,), }", eight),
             ok.substr(0, 9),
             std::string("NUMPY") + ok.substr(5),
         }) {
        EXPECT_FALSE(parse_npy(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()).has_value());
    }
    // The archives are empty, have no zip signature, or have an end record whose fields are all
    // 0xFF.
    for (const std::string& junk : {std::string(), std::string(100, 'P'), std::string("PK\x05\x06") + std::string(18, '\xff')}) {
        auto path = test::write_temp("junk.npz", junk);
        EXPECT_THROW(NpzArchive archive(path), IoFailure);
    }
}

TEST(XtcDecompress, RunsOfSmallAtomsNeverReadPastThePaddedBlock) {
    // All-ones bits: every atom starts a run of ten "small" atoms of 72 bits
    // each, far more than the 16-byte block holds. The decoder must stop at the
    // block's end; the buffer holds exactly the documented 32 padding bytes, so
    // a sanitizer build catches any read beyond them.
    const uint64_t nbytes = 16;
    std::vector<unsigned char> data(nbytes, 0xFF);
    // Data takes 16 bytes, followed by exactly 32 zero padding bytes.
    data.resize(nbytes + 32, 0);
    const int32_t minint[3] = {0, 0, 0}, maxint[3] = {1000, 1000, 1000};
    std::vector<float> out(3 * 1000);
    EXPECT_THROW(xtc_decompress(data.data(), nbytes, 1000, minint, maxint, 72, 1000.0f, out.data()), Error);
    // The same with large coordinate ranges (three separate integers per atom).
    const int32_t wide_max[3] = {0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFF0};
    EXPECT_THROW(xtc_decompress(data.data(), nbytes, 1000, minint, wide_max, 72, 1000.0f, out.data()), Error);
}

TEST(Dcd, FramesWithoutAtoms) {
    // A header with zero atoms and frames of empty coordinate blocks (found by
    // fuzzing: the frame reader did pointer arithmetic on an empty buffer).
    auto dir = fresh_dir("dcd_no_atoms");
    std::string path = (dir / "empty_frames.dcd").string();
    {
        // Zero atoms, so a null coordinate pointer is passed for each frame.
        DcdWriter w(path, 0, 1.0f, true);
        std::array<double, 6> cell = {10, 20, 30, 90, 90, 90};
        w.write_frame(nullptr, &cell);
        w.write_frame(nullptr, &cell);
        w.finalize();
    }
    DcdTrajectory t = parse_dcd(path);
    EXPECT_EQ(t.num_atoms, 0u);
    EXPECT_EQ(t.num_frames, 2u);
    EXPECT_TRUE(t.coordinates.empty());
    ASSERT_TRUE(t.unit_cells);
    // Two frames of six cell values each make 12 values.
    EXPECT_EQ(t.unit_cells->size(), 12u);
    DcdReader r(path);
    DcdFrame frame;
    EXPECT_TRUE(r.read_frame_into(frame));
    EXPECT_TRUE(r.read_frame_into(frame));
    EXPECT_FALSE(r.read_frame_into(frame));
}

TEST(Dcd, HeaderCountsAloneClaimNoMemory) {
    // Found by fuzzing: a 1.7 kB file whose header claims 67 million frames of
    // a billion atoms made the reader size its buffers before checking that
    // the file holds the frame.
    auto dir = fresh_dir("dcd_claims");
    std::string path = (dir / "claims.dcd").string();
    {
        DcdWriter w(path, 3, 1.0f, false);
        std::vector<float> xyz(9, 1.0f);
        w.write_frame(xyz.data(), nullptr);
        w.finalize();
    }
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Writes in native byte order, matching the memcpy read below.
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
    put(8, 0x04000026u);  // NSET
    // Three coordinate records of 4 + 12 + 4 = 60 bytes end the file. The atom-count value lies 8
    // bytes before that frame, ahead of its trailing record marker.
    const size_t natoms_at = bytes.size() - (3 * (4 + 12 + 4)) - 8;  // the atom-count record's value
    uint32_t natoms = 0;
    std::memcpy(&natoms, &bytes[natoms_at], 4);
    ASSERT_EQ(natoms, 3u);
    put(natoms_at, 1000000000u);
    // The file is rewritten with the enlarged counts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // The file holds no whole frame of that size: nothing is read and nothing is sized.
    DcdTrajectory t = parse_dcd(path);
    EXPECT_EQ(t.num_frames, 0u);
    EXPECT_TRUE(t.coordinates.empty());
    DcdReader r(path);
    DcdFrame frame;
    EXPECT_FALSE(r.read_frame_into(frame));
    EXPECT_TRUE(frame.coords.empty());
}

TEST(XtcReader, ImplausibleSidecarOffsetsAreIgnored) {
    // Found by fuzzing: a sidecar matching the trajectory's size and time but
    // holding an offset near 2^64 made the buffered reader's window test wrap
    // around and copy from a wild address.
    KALVANE_REQUIRE_TESTDATA();
    auto dir = fresh_dir("reader_bad_sidecar");
    std::string traj = (dir / "t.xtc").string();
    fs::copy_file(real_xtc(), traj);
    const FileMetadata meta = path_metadata(traj);
    // Each offset list is stored with matching metadata, so only its implausibility can cause it
    // to be rejected.
    const std::vector<std::vector<uint64_t>> bad = {
        {0, 0xFFFFFFFFFFFFFFF0ull},  // past any file
        {0, meta.size},              // at the end
        {0, 2000, 1000},             // not rising
        {5, 2000},                   // not starting at the first byte
    };
    for (const auto& offsets : bad) {
        OffsetCache::from_metadata(meta, 304, offsets).store(traj);
        XtcReader r(traj);
        EXPECT_EQ(r.frame_count(), 38u);
        EXPECT_EQ(r.offset_source(), XtcReader::OffsetSource::Scan);
        EXPECT_EQ(r.read_frame_at(37).step, XtcDecoder(traj).read_all_frames().back().step);
    }
    // Reading at a position near 2^64 is an end of file, not a wild copy.
    InputFile f(traj);
    unsigned char b[8];
    f.read_exact(b, 8);
    // Position plus length would pass 2^64; the read must fail instead of wrapping around.
    f.seek(0xFFFFFFFFFFFFFFF8ull);
    EXPECT_THROW(f.read_exact(b, 8), Error);
}
