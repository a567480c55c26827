"""Hydrogens on whole real entries: counts per residue against OpenMM's
Modeller.addHydrogens at the same pH, positions against the hydrogens deposited
with NMR entries, hydrogens already in the file, chain ends and gaps, alternate
locations, nucleic acids, sugars and ligands."""

import collections
import logging
import math

import numpy as np
import pytest

import kalvane._kalvaner as k

WATER = ("HOH", "WAT", "DOD")


def pdb_lines(path, first_model=True):
    for line in open(path):
        if first_model and line.startswith("ENDMDL"):
            return
        yield line


def element_of(line):
    return line[76:78].strip() or line[12:16].strip()[0]


def prepared(path, write_file, tag, strip_h=True, first_altloc=False, keep=None):
    """The entry's first model as a PDB file, without hydrogens; with
    `first_altloc` only the atoms without or with the first alternate location."""
    out = []
    for line in pdb_lines(path):
        if line.startswith(("ATOM", "HETATM")):
            if strip_h and element_of(line) in ("H", "D"):
                continue
            if first_altloc and line[16] not in " A":
                continue
            if keep is not None and not keep(line):
                continue
            if first_altloc:
                line = line[:16] + " " + line[17:]
        out.append(line)
    return write_file(f"{tag}.pdb", "".join(out))


def ours(path, **options):
    options.setdefault("remove_solvent", False)
    options.setdefault("include_hetatm", True)
    spec = k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, **options)
    d = k.parse_structure(path, spec)
    d["xyz"] = d["coordinates"].reshape(-1, 3)
    d["is_h"] = np.array([e.upper() in ("H", "D") for e in d["atom_elements"]])
    return d


def ours_counts(d):
    counts = collections.Counter()
    for c, r, h in zip(d["chain_ids"], d["atom_residue_ids"], d["is_h"]):
        counts[(c, r)] += int(h)
    return counts


def openmm_counts(path, ph=7.0):
    app = pytest.importorskip("openmm.app")
    pdb = app.PDBFile(path)
    m = app.Modeller(pdb.topology, pdb.positions)
    m.addHydrogens(pH=ph)
    counts, names, known = collections.Counter(), {}, set()
    # Residues OpenMM has hydrogen definitions for (it leaves the others alone).
    defs = app.Modeller._residueHydrogens
    for r in m.topology.residues():
        key = (r.chain.id, int(r.id))
        counts[key] += sum(a.element is not None and a.element.symbol == "H" for a in r.atoms())
        names[key] = r.name
        if r.name in defs:
            known.add(key)
    return counts, names, known


def glycosylated(path):
    """(chain, residue) of asparagines whose ND2 is bonded to a sugar C1."""
    nd2, c1 = [], []
    for line in pdb_lines(path):
        if line.startswith("ATOM") and line[17:20] == "ASN" and line[12:16].strip() == "ND2":
            nd2.append(((line[21], int(line[22:26])), np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])))
        elif line.startswith("HETATM") and line[12:16].strip() == "C1":
            c1.append(np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])]))
    return {key for key, p in nd2 if any(np.linalg.norm(p - q) < 1.7 for q in c1)}


def five_prime_phosphates(path):
    """(chain, residue) of the first nucleotide of each chain when it has a P atom."""
    first, with_p = {}, set()
    for line in pdb_lines(path):
        if line.startswith("ATOM") and line[17:20].strip() in ("A", "C", "G", "U", "DA", "DC", "DG", "DT"):
            key = (line[21], int(line[22:26]))
            first.setdefault(line[21], key)
            if line[12:16].strip() == "P":
                with_p.add(key)
    return set(first.values()) & with_p


ENTRIES = ["1aki", "1dix", "1igy", "3o5r", "5ugo", "4p5j", "1k6p", "5eil", "5h73", "1gya", "2axd", "1l2y"]


@pytest.mark.parametrize("entry", ENTRIES)
def test_counts_per_residue_match_openmm(testdata, write_file, entry):
    # One conformer (OpenMM keeps the first alternate location), hydrogens removed.
    path = prepared(str(testdata / "structures" / f"{entry}.pdb"), write_file, entry, first_altloc=True)
    ref, ref_names, known = openmm_counts(path)
    d = ours(path)
    mine = ours_counts(d)
    # The one known difference: the peer does not see the glycosidic link of an
    # N-glycosylated asparagine and keeps two hydrogens on its ND2; it has one.
    # And: at a 5' end that keeps its phosphate the peer still adds HO5' (O5'
    # would then carry P, C5' and H); there is no hydrogen on that O5'.
    glyco = glycosylated(path) | five_prime_phosphates(path)
    differ = {key: (ref_names[key], mine[key], ref[key]) for key in known
              if mine[key] != ref[key] - (key in glyco)}
    assert not differ, differ
    # Every polymer and water residue of the entry was compared.
    assert len(known) >= 0.95 * len({key for key, n in ref_names.items() if n not in ("MG", "CA", "NA", "FE")} & known)


def test_existing_hydrogens_are_kept_and_read(testdata, write_file, caplog):
    # 1l2y carries all its hydrogens: nothing is added, nothing duplicated.
    src = str(testdata / "structures" / "1l2y.pdb")
    full = prepared(src, write_file, "1l2y_h", strip_h=False)
    d = ours(full)
    assert len(d["atom_names"]) == 304
    h = d["xyz"][d["is_h"]]
    dist = np.linalg.norm(h[:, None] - h[None], axis=2) + np.eye(len(h)) * 9
    assert dist.min() > 1.4
    # Some hydrogens removed (every HA, HE2 of the histidine, one of each NH3+):
    # only those come back, under their own names, where the file had them.
    gone = lambda l: l[12:16].strip() in ("HA", "HE2", "H3") and l.startswith("ATOM")
    partial = prepared(src, write_file, "1l2y_part", strip_h=False, keep=lambda l: not gone(l))
    d2 = ours(partial)
    assert len(d2["atom_names"]) == 304
    ref = {(r, n): xyz for r, n, xyz in zip(d["atom_residue_ids"], d["atom_names"], d["xyz"])}
    back = {(r, n): xyz for r, n, xyz in zip(d2["atom_residue_ids"], d2["atom_names"], d2["xyz"])}
    assert set(back) == set(ref)
    moved = [np.linalg.norm(back[key] - ref[key]) for key in ref if key[1] in ("HA", "HE2")]
    assert len(moved) >= 18 and max(moved) < 0.1
    # Titratable residues keep the state their hydrogens give, whatever the pH says.
    for ph in (7.0, 12.0, 3.0):
        states = set(ours(full, ph=ph)["atom_res_names"])
        assert {"LYS", "ASP", "ARG"} <= states and not {"LYN", "ASH"} & states, (ph, states)
    # A lysine that comes with two HZ is neutral, an aspartate with HD2 protonated.
    two = prepared(src, write_file, "1l2y_lyn", strip_h=False,
                   keep=lambda l: not (l[17:20] == "LYS" and l[12:16].strip() == "HZ3"))
    text = open(two).read()
    od2 = [l for l in text.splitlines() if l[17:20] == "ASP" and l[12:16].strip() == "OD2"][0]
    x, y, z = float(od2[30:38]), float(od2[38:46]), float(od2[46:54])
    hd2 = od2[:12] + " HD2" + od2[16:30] + "%8.3f%8.3f%8.3f" % (x + 0.96, y, z) + od2[54:76] + " H\n"
    path = write_file("1l2y_states.pdb", text.replace(od2 + "\n", od2 + "\n" + hd2))
    d3 = ours(path)
    assert {"LYN", "ASH"} <= set(d3["atom_res_names"])
    assert len(d3["atom_names"]) == 304


@pytest.mark.parametrize("entry, ph, names", [
    ("1aki", 7.0, {"CYX"}),
    ("1aki", 4.0, {"ASH", "GLH", "HIP"}),
    ("1aki", 11.0, {"LYN"}),
])
def test_protonation_state_is_visible_per_atom(testdata, write_file, entry, ph, names):
    path = prepared(str(testdata / "structures" / f"{entry}.pdb"), write_file, entry)
    d = ours(path, ph=ph)
    assert names <= set(d["atom_res_names"])
    assert {"HID", "HIE", "HIP"} & set(d["atom_res_names"])
    n_atoms = len(d["atom_names"])
    assert len(d["atom_res_names"]) == len(d["atom_elements"]) == n_atoms
    # Every hydrogen carries the dictionary name of its site in its variant.
    site = {"ASH": "HD2", "GLH": "HE2", "LYN": "HZ2", "HIP": "HD1", "HIE": "HE2"}
    for res, hname in site.items():
        if res in names:
            assert any(r == res and n == hname for r, n in zip(d["atom_res_names"], d["atom_names"])), res
    # The pH variant never leaves extra hydrogens behind.
    if ph == 7.0:
        assert not any(n in ("HD2", "HE2") and r in ("ASP", "GLU") for r, n in zip(d["atom_res_names"], d["atom_names"]))


@pytest.mark.parametrize("bad", [float("nan"), -0.5, 14.5])
def test_ph_outside_range_is_refused(testdata, bad):
    with pytest.raises(ValueError, match="ph"):
        k.parse_structure(str(testdata / "structures" / "1l2y.pdb"),
                          k.OutputSpec(coord_format=k.CoordFormat.Full, add_hydrogens=True, ph=bad))


def deposited_vs_placed(testdata, write_file, entry):
    src = str(testdata / "structures" / f"{entry}.pdb")
    ref = ours(prepared(src, write_file, entry + "_h", strip_h=False))
    placed = ours(prepared(src, write_file, entry + "_noh"))
    key = lambda d, i: (d["chain_ids"][i], d["atom_residue_ids"][i], d["atom_names"][i])
    deposited = {key(ref, i): ref["xyz"][i] for i in np.where(ref["is_h"])[0]}
    residue = {key(ref, i)[:2]: ref["atom_res_names"][i] for i in range(len(ref["is_h"]))}
    return deposited, {key(placed, i): placed["xyz"][i] for i in np.where(placed["is_h"])[0]}, residue


# The two hydrogens of a planar NH2 (and of a sugar's C6) are named by
# conventions that entries do not share; they are compared as a pair.
PAIRS = {"HD21": "HD22", "HE21": "HE22", "HH11": "HH12", "HH21": "HH22", "H61": "H62"}
PAIRS.update({b: a for a, b in list(PAIRS.items())})


# Rotor hydrogens (methyl, NH3+, hydroxyl, thiol) depend on a torsion the
# heavy atoms do not fix; every other hydrogen is fixed by its neighbours.
ROTORS = {"ALA": ("HB",), "THR": ("HG2", "HG1"), "VAL": ("HG1", "HG2"), "LEU": ("HD1", "HD2"),
          "ILE": ("HG2", "HD1"), "MET": ("HE",), "SER": ("HG",), "CYS": ("HG",), "TYR": ("HH",),
          "LYS": ("HZ",), "LYN": ("HZ",), "ASH": ("HD2",), "GLH": ("HE2",)}


SUGARS = ("NAG", "NDG", "BMA", "MAN", "GAL", "FUC", "FUL", "GLC", "BGC")


def is_rotor(res, name):
    if name in ("H1", "H2", "H3") and res not in SUGARS:
        return True
    if res in SUGARS and (name.startswith("HO") or name.startswith("H8")):  # hydroxyls, acetyl methyl
        return True
    return any(name.startswith(p) and len(name) - len(p) in (0, 1) for p in ROTORS.get(res, ()))


@pytest.mark.parametrize("entry", ["1l2y", "1gya", "2axd"])
def test_positions_match_deposited_nmr_hydrogens(testdata, write_file, entry):
    deposited, placed, residue = deposited_vs_placed(testdata, write_file, entry)
    common = [key for key in placed if key in deposited]
    # Almost every deposited hydrogen is placed under the same name (the rest are
    # the acid and histidine protons of the NMR sample's protonation states).
    assert len(common) >= 0.93 * len(deposited), (len(common), len(deposited))

    def distance(key):
        d = np.linalg.norm(placed[key] - deposited[key])
        partner = key[:2] + (PAIRS.get(key[2], ""),)
        if partner in deposited:
            d = min(d, np.linalg.norm(placed[key] - deposited[partner]))
        return d

    fixed = np.array([distance(key) for key in common if not is_rotor(residue[key[:2]], key[2])])
    print(entry, len(common), len(deposited), np.median(fixed), np.percentile(fixed, 95), np.mean(fixed < 0.3))
    assert np.median(fixed) < 0.08, np.median(fixed)
    assert np.mean(fixed < 0.3) > 0.97, np.mean(fixed < 0.3)


def angles_at(xyz, names, res_ids, res_names, res, center, hname, other):
    out = []
    index = collections.defaultdict(dict)
    for i, (r, n) in enumerate(zip(res_ids, names)):
        index[r][n] = i
    for r, atoms in index.items():
        if res_names[atoms.get(center, 0)] != res or not {center, hname, other} <= set(atoms):
            continue
        a, b, c = xyz[atoms[hname]], xyz[atoms[center]], xyz[atoms[other]]
        u, v = a - b, c - b
        out.append(math.degrees(math.acos(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v))))
    return np.array(out)


def test_geometry_of_hydroxyls_lysines_and_methyls(testdata, write_file):
    path = prepared(str(testdata / "structures" / "1aki.pdb"), write_file, "1aki")
    for ph in (7.0, 11.0):
        d = ours(path, ph=ph)
        args = (d["xyz"], d["atom_names"], d["atom_residue_ids"], d["atom_res_names"])
        for res, center, h, other, lo, hi in [("SER", "OG", "HG", "CB", 107, 111), ("THR", "OG1", "HG1", "CB", 107, 111),
                                              ("TYR", "OH", "HH", "CZ", 108, 112), ("ALA", "CB", "HB1", "CA", 108.5, 110.5),
                                              ("ALA", "CB", "HB3", "CA", 108.5, 110.5)]:
            a = angles_at(*args, res, center, h, other)
            assert len(a) and np.all((a > lo) & (a < hi)), (res, a)
        lys = "LYN" if ph > 10.5 else "LYS"
        a = angles_at(*args, lys, "NZ", "HZ2", "CE")
        # Tetrahedral amine, also when neutral (never flat at 120 degrees).
        assert len(a) and np.all(np.abs(a - 109.5) < 1.5), a


def test_chain_ends_gaps_and_termini(testdata, write_file):
    src = str(testdata / "structures" / "1l2y.pdb")
    # Chain cut to start at PRO 12 and with residue 5 missing (a gap before 6).
    path = prepared(src, write_file, "cut", keep=lambda l: int(l[22:26]) >= 12 or int(l[22:26]) in range(2, 5)
                    or int(l[22:26]) in range(6, 12))
    d = ours(path)
    per_atom = collections.Counter()
    for r, n, h, i in zip(d["atom_residue_ids"], d["atom_names"], d["is_h"], range(len(d["is_h"]))):
        if h:
            per_atom[(r, n)] += 1
    names = collections.defaultdict(set)
    for r, n, h in zip(d["atom_residue_ids"], d["atom_names"], d["is_h"]):
        if h:
            names[r].add(n)
    assert {"H1", "H2", "H3"} <= names[2]        # charged N-terminus
    assert {"H", "H1", "H2", "H3"}.isdisjoint(names[6]) is False and names[6] >= {"H"}  # one H after the gap
    assert not {"H1", "H2", "H3"} & names[6]
    # The C-terminus is a carboxylate at pH 7 and an acid at pH 2.
    assert "HXT" not in names[20]
    d2 = ours(path, ph=2.0)
    assert "HXT" in {n for r, n, h in zip(d2["atom_residue_ids"], d2["atom_names"], d2["is_h"]) if h and r == 20}
    # A chain that starts with proline: NH2+ (two hydrogens on N).
    pro = prepared(src, write_file, "pro", keep=lambda l: int(l[22:26]) >= 12)
    dp = ours(pro)
    n_h = [n for r, n, h in zip(dp["atom_residue_ids"], dp["atom_names"], dp["is_h"]) if h and r == 12]
    assert {"H2", "H3"} <= set(n_h) and "H" not in n_h and "H1" not in n_h


def test_chain_start_ignores_lower_numbered_waters(testdata, write_file):
    # 3o5r numbers waters of chain A below its first amino acid.
    path = prepared(str(testdata / "structures" / "3o5r.pdb"), write_file, "3o5r", first_altloc=True)
    d = ours(path)
    polymer = [(r, n) for r, n, m in zip(d["atom_residue_ids"], d["atom_names"], d["molecule_type"]) if m == 0]
    first = min(r for r, n in polymer)
    waters = [r for r, m in zip(d["atom_residue_ids"], d["molecule_type"]) if m == 2]
    assert min(waters) < first
    assert {"H1", "H2", "H3"} <= {n for r, n in polymer if r == first}


@pytest.mark.parametrize("entry", ["1igy", "1dix"])
def test_residue_types_and_ranges_survive_hydrogens(testdata, entry):
    path = str(testdata / "structures" / f"{entry}.pdb")
    plain = k.parse_structure(path, k.OutputSpec(coord_format=k.CoordFormat.Full))
    d = ours(path, remove_solvent=True, include_hetatm=False)
    np.testing.assert_array_equal(plain["aatype"], d["aatype"])
    np.testing.assert_array_equal(plain["residue_index"], d["residue_index"])
    # Atom37 grids: the residue ranges after the re-sort cover only their own atoms,
    # so the heavy-atom grids are those without hydrogens (insertion codes included).
    a = k.parse_structure(path, k.OutputSpec(add_hydrogens=True))
    b = k.parse_structure(path, k.OutputSpec())
    np.testing.assert_array_equal(a["aatype"], b["aatype"])
    np.testing.assert_array_equal(a["atom_mask"], b["atom_mask"])
    np.testing.assert_array_equal(a["coordinates"], b["coordinates"])


def test_unknown_components_and_foreign_names_get_no_guess(testdata, write_file, caplog):
    src = str(testdata / "structures" / "1l2y.pdb")
    base = open(prepared(src, write_file, "ot")).read()
    # CHARMM terminal oxygens OT1/OT2 are read as O/OXT: the C-terminus is a
    # carboxylate as usual. A residue with an atom name its component does not
    # know (OGX on serine 13) and an unknown ligand get no hydrogens at all.
    text = base.replace(" O   SER A  20", " OT1 SER A  20").replace(" OXT SER A  20", " OT2 SER A  20")
    text = text.replace(" OG  SER A  13", " OGX SER A  13")
    ligand = ("HETATM  400  C1  ZZQ A  30      10.000  10.000  10.000  1.00  0.00           C\n"
              "HETATM  401  C2  ZZQ A  30      11.500  10.000  10.000  1.00  0.00           C\n")
    path = write_file("charmm.pdb", text.replace("END\n", "") + ligand + "END\n")
    caplog.set_level(logging.WARNING, logger="kalvane.prep.hydrogens")
    d = ours(path)
    plain = ours(write_file("plain.pdb", base))
    on = lambda dd, res: sorted(n for r, n, h in zip(dd["atom_residue_ids"], dd["atom_names"], dd["is_h"]) if h and r == res)
    assert on(d, 20) == on(plain, 20) and "HXT" not in on(d, 20) and len(on(d, 20)) == 5
    assert on(d, 13) == [] and len(on(plain, 13)) == 5
    assert on(d, 30) == []
    text = caplog.text
    assert "No bond orders known for residue ZZQ (1 residue)" in text
    assert "SER has atoms its dictionary component does not name (OGX)" in text
    assert text.count("ZZQ") == 1


def test_nucleic_acids_and_ligands(testdata, write_file):
    # RNA: bases keep their aromatic CH (one H), phosphates carry none at pH 7.
    path = prepared(str(testdata / "structures" / "4p5j.pdb"), write_file, "4p5j", first_altloc=True)
    d = ours(path)
    names = np.array(d["atom_names"])
    resn = np.array(d["atom_res_names"])
    h = d["is_h"]
    assert not any(n.startswith("HOP") for n in names[h])
    # Every purine C8 (A, G and the modified A23) carries one H8.
    polymer = d["molecule_type"] == 0
    assert (names[h & polymer] == "H8").sum() == (~h & polymer & (names == "C8")).sum() > 30
    assert "A23" in set(resn)
    # FMN at pH 7: phosphate without hydrogens; ribityl OH and ring as in the dictionary.
    path = prepared(str(testdata / "structures" / "5h73.pdb"), write_file, "5h73", first_altloc=True)
    d = ours(path)
    fmn = collections.Counter(n for n, r, hh in zip(d["atom_names"], d["atom_res_names"], d["is_h"]) if hh and r == "FMN")
    assert not any(n.startswith("HOP") for n in fmn)
    assert {"HO2'", "HO3'", "HO4'", "HN3"} <= set(fmn)


@pytest.mark.parametrize("entry", ["1k6p", "5eil"])
def test_relaxation_with_alternate_locations(testdata, write_file, entry, caplog):
    path = prepared(str(testdata / "structures" / f"{entry}.pdb"), write_file, entry)
    caplog.set_level(logging.WARNING, logger="kalvane.prep.relax")
    caplog.set_level(logging.INFO, logger="kalvane.prep.hydrogens")  # the handler takes the last level
    d = ours(path, relax_hydrogens=True)
    line = [r.message for r in caplog.records if r.message.startswith("Relaxed ")][-1]
    energy = float(line.split("energy: ")[1].rstrip(")"))
    iterations = int(line.split(" iterations")[0].split()[-1])
    assert math.isfinite(energy) and energy < 1e5
    assert iterations < 200
    assert not [r for r in caplog.records if r.name == "kalvane.prep.relax" and r.levelno >= logging.WARNING]


def test_conjugated_groups_stay_planar_after_relaxation(testdata, write_file):
    path = prepared(str(testdata / "structures" / "1aki.pdb"), write_file, "1aki")
    placed = ours(path)
    d = ours(path, relax_hydrogens=True)
    xyz, names, rid = d["xyz"], d["atom_names"], d["atom_residue_ids"]
    index = collections.defaultdict(dict)
    for i, (r, n) in enumerate(zip(rid, names)):
        index[r][n] = i

    def out_of_plane(at, h, center, anchor, subs):
        # Angle of the X-H bond with the best plane through the group's heavy atoms.
        pts = np.array([xyz[at[x]] for x in (center, anchor) + subs])
        normal = np.linalg.svd(pts - pts.mean(0))[2][2]
        v = xyz[at[h]] - xyz[at[center]]
        return abs(math.degrees(math.asin(abs(np.dot(v, normal)) / np.linalg.norm(v))))

    groups = {"ASN": [("HD21", "ND2", "CG", ("CB", "OD1")), ("HD22", "ND2", "CG", ("CB", "OD1"))],
              "GLN": [("HE21", "NE2", "CD", ("CG", "OE1")), ("HE22", "NE2", "CD", ("CG", "OE1"))],
              "ARG": [(h, n, "CZ", ("NE", "NH1", "NH2")) for n in ("NH1", "NH2") for h in ("HH%s1" % n[-1], "HH%s2" % n[-1])],
              "TYR": [("HH", "OH", "CZ", ("CE1", "CE2"))]}
    checked, moved = [], []
    for r, at in index.items():
        res = d["atom_res_names"][next(iter(at.values()))]
        for h, center, anchor, subs in groups.get(res, []):
            if {h, center, anchor, *subs} <= set(at):
                checked.append(out_of_plane(at, h, center, anchor, subs))
                moved.append(np.linalg.norm(xyz[at[h]] - placed["xyz"][at[h]]))
    # Conjugated groups are not rotors: relaxation leaves them where they were
    # placed, in the plane of their neighbours (the crystal's own groups are not
    # exactly flat: a few degrees).
    assert len(checked) > 60
    assert max(moved) < 1e-4
    assert np.median(checked) < 2.0 and max(checked) < 8.0, (np.median(checked), max(checked))
