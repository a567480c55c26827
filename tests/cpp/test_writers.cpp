/*
 * Tests for the writers: hybrid-36 number fields, PDB text columns and TER placement, refusal of
 * values that do not fit, mmCIF quoting, AtomicFile's commit rule, and XTC precision. Most tests
 * write a file and read it back with the project's own reader. The shared four-atom structure from
 * two_residues holds the edge cases: negative and four-digit residue numbers, a four-letter atom
 * name, an alt loc, an insertion code and a second chain.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "io/mmcif.hpp"
#include "io/pdb.hpp"
#include "io/structure_writers.hpp"
#include "io/xtc.hpp"
#include "io/xtc_reader.hpp"
#include "io/xtc_writer.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "test_helpers.hpp"

using namespace kalvane;
using namespace kalvane::io;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const char* name) {  // a new empty folder
    // The process id in the name keeps concurrent test runs apart. remove_all clears anything left
    // behind by an earlier run.
    fs::path d = fs::temp_directory_path() / (std::string("kalvane_writers_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

StructureToWrite two_residues() {
    StructureToWrite s;
    s.num_atoms = 4;
    // Coordinates are flattened as x, y, z per atom: 12 floats for 4 atoms. 9.9994 and 0.0005 test
    // rounding to three decimals.
    s.coords = {1.0f, 2.0f, 3.0f, -1.5f, 0.25f, 1000.125f, 0, 0, 0, 9.9994f, -99.9996f, 0.0005f};
    s.atom_names = {"N", "CA", "CA", "HD21"};
    s.res_names = {"GLY", "GLY", "CA", "ASN"};
    s.elements = {"N", "C", "CA", "H"};
    s.chain_ids = {"A", "A", "B", "A"};
    s.res_ids = {-5, -5, 1001, 52};
    s.insertion_codes = {U' ', U' ', U' ', U'A'};
    s.alt_locs = {U' ', U'B', U' ', U' '};
    return s;
}

}  // namespace

TEST(Hybrid36, DecimalThenBase36) {
    EXPECT_EQ(hybrid36(5, 99999), "99999");
    // From 100000 on, the five-character field switches to base 36 starting at "A0000", so 100035
    // ends in Z, the 36th digit.
    EXPECT_EQ(hybrid36(5, 100000), "A0000");
    EXPECT_EQ(hybrid36(5, 100035), "A000Z");
    EXPECT_EQ(hybrid36(4, 9999), "9999");
    EXPECT_EQ(hybrid36(4, 10000), "A000");
    EXPECT_EQ(hybrid36(4, -999), "-999");
    // -1000 needs five characters and does not fit in four, so the result is empty.
    EXPECT_EQ(hybrid36(4, -1000), "");
    // The upper-case range holds 26 * 36^3 values, then lower case starts.
    EXPECT_EQ(hybrid36(4, 10000 + 26 * 36 * 36 * 36), "a000");
    EXPECT_EQ(hybrid36(4, 10000 + 2 * 26 * 36 * 36 * 36), "");
}

// Column positions are checked on the text itself, then on a round trip through parse_pdb_file.
TEST(PdbWriter, ColumnsReadBackByOurReader) {
    StructureToWrite s = two_residues();
    const std::string text = format_pdb(s);
    // Atom names: one-letter elements start in column 14, two-letter ones in 13.
    EXPECT_NE(text.find("ATOM      1  N   GLY A  -5       1.000   2.000   3.000  1.00  0.00           N  \n"),
              std::string::npos);
    EXPECT_NE(text.find("HETATM    4 CA    CA B1001       0.000   0.000   0.000  1.00  0.00          CA  \n"),
              std::string::npos);
    fs::path dir = fresh_dir("pdb");
    write_pdb_file((dir / "a.pdb").string(), s);
    core::ParsedStructure back = parse_pdb_file((dir / "a.pdb").string());
    ASSERT_EQ(back.atoms.num_atoms, 4u);
    EXPECT_EQ(back.atoms.atom_names[3], "HD21");
    EXPECT_EQ(back.atoms.alt_locs[1], U'B');
    EXPECT_EQ(back.atoms.insertion_codes[3], U'A');
    EXPECT_EQ(back.atoms.res_ids[0], -5);
    EXPECT_FLOAT_EQ(back.atoms.coords[5], 1000.125f);
    // 9.9994 is written with three decimals and reads back as 9.999.
    EXPECT_NEAR(back.atoms.coords[9], 9.999f, 1e-6);
    fs::remove_all(dir);
}

TEST(PdbWriter, TerAfterPolymerChainsOnly) {
    StructureToWrite s = two_residues();
    s.is_hetatm = {0, 0, 1, 0};
    const std::string text = format_pdb(s);
    // A: N, CA then TER (hetero atom follows); B: calcium, no TER; A again: ASN then TER.
    size_t ter = 0;
    // Each "\nTER" at the start of a line counts as one TER record.
    for (size_t p = text.find("\nTER"); p != std::string::npos; p = text.find("\nTER", p + 1)) ++ter;
    EXPECT_EQ(ter, 2u);
    // The TER takes serial 3, the number after the last atom, and repeats that atom's residue
    // name, chain and residue number.
    EXPECT_NE(text.find("TER       3      GLY A  -5 "), std::string::npos);
}

TEST(PdbWriter, RefusesWhatDoesNotFit) {
    StructureToWrite s = two_residues();
    // A two-character chain id does not fit the single chain column.
    s.chain_ids[0] = "AB";
    EXPECT_THROW(format_pdb(s), ParseError);
    s = two_residues();
    // 10000.000 has nine characters and overflows the eight-column coordinate field.
    s.coords[0] = 10000.0f;
    EXPECT_THROW(format_pdb(s), ParseError);
    s = two_residues();
    s.coords[1] = NAN;
    EXPECT_THROW(format_pdb(s), ParseError);
    s = two_residues();
    // Index 4 is past the last of the four atoms, 0 to 3.
    s.bonds = {{0, 4}};
    EXPECT_THROW(format_pdb(s), ParseError);
}

TEST(MmcifWriter, QuotingAndReadBack) {
    StructureToWrite s = two_residues();
    // The apostrophe in O5' and the leading underscore in _x both need quoting in mmCIF, or a
    // reader would misread the value.
    s.atom_names[0] = "O5'";
    s.atom_names[1] = "_x";   // would be read as a tag unquoted
    s.res_names[1] = "GLY";
    fs::path dir = fresh_dir("cif");
    write_mmcif_file((dir / "a.cif.gz").string(), s);
    core::ParsedStructure back = parse_mmcif_file((dir / "a.cif.gz").string());
    ASSERT_EQ(back.atoms.num_atoms, 4u);
    EXPECT_EQ(back.atoms.atom_names[0], "O5'");
    EXPECT_EQ(back.atoms.atom_names[1], "_x");
    EXPECT_EQ(back.atoms.alt_locs[1], U'B');
    EXPECT_EQ(back.atoms.insertion_codes[3], U'A');
    fs::remove_all(dir);
}

TEST(AtomicFile, NothingAppearsWithoutCommit) {
    fs::path dir = fresh_dir("atomic");
    const std::string target = (dir / "x.txt").string();
    {
        std::ofstream(target) << "old";
        util::AtomicFile f(target);
        f.write("new");
    }  // destroyed without commit
    // Only the original file may remain: no temporary file survives the destructor.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "old");
    // Opening fails at once with IoError when the parent folder does not exist.
    EXPECT_THROW(util::AtomicFile((dir / "missing" / "x").string()), IoError);
    fs::remove_all(dir);
}

TEST(XtcWriter, EncodedFramesDecodeWithinHalfAStep) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::normal_distribution<float> step(0.0f, 0.08f);
    for (uint32_t natoms : {1u, 9u, 10u, 11u, 64u, 1000u}) {
        std::vector<float> pos(3 * natoms);
        for (uint32_t i = 0; i < natoms; ++i)
            for (int k = 0; k < 3; ++k)
                pos[3 * i + k] = (i % 3 == 0 || i == 0) ? u(rng) : pos[3 * (i - 1) + k] + step(rng);
        XtcFrameToWrite f;
        f.positions = pos.data();
        f.step = 42;
        f.time = 1.5f;
        fs::path dir = fresh_dir("xtc");
        const std::string path = (dir / "t.xtc").string();
        // The precision is 1000, so coordinates are quantized to steps of 0.001 and should come
        // back within half a step, 0.0005.
        write_xtc_file(path, {f, f}, natoms, 1000.0f);
        XtcReader reader(path);
        EXPECT_EQ(reader.frame_count(), 2u);
        // The reader must take frame offsets from the sidecar source, not from any other source.
        EXPECT_EQ(reader.offset_source(), XtcReader::OffsetSource::Sidecar);
        // The test reads frame 1 instead of frame 0, so the offset of a later frame is used.
        XtcFrame back = reader.read_frame_at(1);
        ASSERT_EQ(back.positions.size(), pos.size());
        EXPECT_EQ(back.step, 42u);
        // With nine atoms or fewer, positions must come back exactly. Larger counts allow half a
        // step plus a small margin, 0.000501.
        for (size_t k = 0; k < pos.size(); ++k) EXPECT_NEAR(back.positions[k], pos[k], natoms <= 9 ? 0.0 : 0.000501);
        fs::remove_all(dir);
    }
}
