"""GAFF2 atom types of small molecules against AmberTools' antechamber."""

import collections
import gzip
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kalvane

Chem = pytest.importorskip("rdkit.Chem")
AllChem = pytest.importorskip("rdkit.Chem.AllChem")

REFERENCE = pathlib.Path(__file__).resolve().parents[1] / "data" / "gaff2_types.tsv.gz"


def explicit_h_molecule(smiles):
    params = Chem.SmilesParserParams()
    params.removeHs = False
    return Chem.MolFromSmiles(smiles, params)


def reference_rows():
    text = gzip.decompress(REFERENCE.read_bytes()).decode()
    return [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]


def test_types_agree_with_stored_antechamber_types():
    # 600 molecules (dictionary ligands, NCI and ChEMBL compounds) typed by
    # `antechamber -at gaff2`; tools/gaff2_reference.py made the file.
    total, agree = collections.Counter(), collections.Counter()
    for ident, smiles, types in reference_rows():
        mol = explicit_h_molecule(smiles)
        got = kalvane.gaff_types(mol)
        ref = types.split()
        assert len(got) == len(ref), ident
        for atom, g, r in zip(mol.GetAtoms(), got, ref):
            total[atom.GetSymbol()] += 1
            agree[atom.GetSymbol()] += g == r
    assert sum(total.values()) > 15000
    assert sum(agree.values()) / sum(total.values()) >= 0.995
    for element in ("H", "C", "N", "O", "S"):
        assert agree[element] / total[element] >= 0.99, element


def antechamber_types(mol, tmp_path):
    exe = shutil.which("antechamber") or str(pathlib.Path(sys.executable).parent / "antechamber")
    AllChem.EmbedMolecule(mol, randomSeed=3)
    Chem.MolToMolFile(mol, str(tmp_path / "in.mol"))
    env = dict(os.environ, AMBERHOME=str(pathlib.Path(sys.executable).parents[1]))
    subprocess.run([exe, "-i", "in.mol", "-fi", "mdl", "-o", "out.ac", "-fo", "ac", "-at", "gaff2", "-pf", "y",
                    "-nc", str(Chem.GetFormalCharge(mol))], cwd=tmp_path, capture_output=True, check=True, env=env)
    return [line.split()[-1] for line in (tmp_path / "out.ac").read_text().splitlines() if line.startswith("ATOM")]


@pytest.mark.parametrize("smiles", [
    "CC(=O)Nc1ccc(O)cc1",                        # paracetamol: amide ns, aromatic ring
    "c1ccc2[nH]c(-c3cscn3)nc2c1",                 # thiabendazole: fused and linked heteroaromatics
    "C[NH+]1CCC(CC1)c1ccc(cc1)S(=O)(=O)N",        # piperidinium, aryl sulfonamide (sy)
    "OC(=O)C=CC=CC#N",                            # conjugated chain: ce/cf and cg
    "[O-]P(=O)([O-])OC[C@H]1O[C@@H](n2cnc3c2ncnc3N)[C@H](O)[C@@H]1O",  # AMP dianion
])
def test_types_agree_with_antechamber_run_now(smiles, tmp_path):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert kalvane.gaff_types(mol) == antechamber_types(mol, tmp_path)


def test_refusals_name_the_problem():
    with pytest.raises(ValueError, match="Chem.AddHs"):
        kalvane.gaff_types(Chem.MolFromSmiles("CCO"))
    from kalvane import _native
    with pytest.raises(ValueError, match="expected 1, 2 or 3"):
        _native.gaff2_types([6, 6], [0, 0], [(0, 1)], [4])
    with pytest.raises(ValueError, match="joins atoms 0 and 5"):
        _native.gaff2_types([6, 6], [0, 0], [(0, 5)], [1])
    with pytest.raises(ValueError, match="formal_charges has 1 entries for 2 atoms"):
        _native.gaff2_types([6, 6], [0], [(0, 1)], [1])


def test_ions_and_water_as_antechamber_types_them(tmp_path):
    # an element without a GAFF2 type keeps its symbol; water's hydrogens are "ho"
    mol = Chem.AddHs(Chem.MolFromSmiles("[Na+].[Cl-].O"))
    expected = antechamber_types(mol, tmp_path)
    assert expected == ["Na", "cl", "oh", "ho", "ho"]
    assert kalvane.gaff_types(mol) == expected


# ------------------------------------------------------------ parameters against antechamber + parmchk2 + tleap
mm = pytest.importorskip("openmm")
app = pytest.importorskip("openmm.app")
unit = pytest.importorskip("openmm.unit")
np = pytest.importorskip("numpy")
import mm_reference  # noqa: E402  (needs openmm, imported above)


def parm_keys(path):
    """The type keys ("c3-c", "ca-ca-ca-ha", ...) of every term and type an Amber parameter file holds."""
    keys = set()
    for line in pathlib.Path(path).read_text().splitlines():
        head = line[:11]
        for width in (11, 8, 5):
            part = head[:width]
            if part.count("-") == width // 3 and all(part[i] == "-" for i in range(2, width, 3)):
                types = [part[i:i + 2].strip() for i in range(0, width, 3)]
                keys.add("-".join(types))
                keys.add("-".join(reversed(types)))
                break
        else:
            if line[:2].strip() and line[2:3] == " ":
                keys.add(line[:2].strip())
    return keys


def keep_only_missing_terms(frcmod, gaff2):
    """parmchk2's output without the entries the parameter file already holds.

    parmchk2 should only list what is missing, but for the newer GAFF2 types (ns, nt, nz,
    ...) it was seen to re-derive, from run to run on the same input, terms that gaff2.dat
    holds; tleap then overrides the file with them."""
    known = parm_keys(gaff2)
    widths = {"MASS": 2, "BOND": 5, "ANGLE": 8, "DIHE": 11, "IMPROPER": 11, "NONBON": None}
    section, out = None, []
    for line in frcmod.read_text().splitlines():
        if line.strip() in widths:
            section = line.strip()
        elif line.strip() and section:
            width = widths[section]
            key = line.split()[0] if width is None else "-".join(t.strip() for t in line[:width].split("-"))
            if section != "IMPROPER" and key in known:
                continue
        out.append(line)
    frcmod.write_text("\n".join(out) + "\n")


def amber_tools_system(mol, charges, tmp_path):
    """The prmtop that antechamber (given our charges), parmchk2 and tleap make, as an OpenMM System."""
    bindir = pathlib.Path(sys.executable).parent
    env = dict(os.environ, AMBERHOME=str(bindir.parent), PATH=f"{bindir}:{os.environ['PATH']}")
    Chem.MolToMolFile(mol, str(tmp_path / "in.mol"))
    np.savetxt(tmp_path / "q.txt", np.asarray(charges, dtype=float).reshape(-1, 1), fmt="%.6f")

    def run(*cmd):
        subprocess.run(list(cmd), cwd=tmp_path, env=env, capture_output=True, check=True)

    run("antechamber", "-i", "in.mol", "-fi", "mdl", "-o", "lig.mol2", "-fo", "mol2", "-at", "gaff2", "-c", "rc",
        "-cf", "q.txt", "-rn", "LIG", "-pf", "y", "-nc", str(Chem.GetFormalCharge(mol)))
    run("parmchk2", "-i", "lig.mol2", "-f", "mol2", "-o", "lig.frcmod", "-s", "gaff2")
    keep_only_missing_terms(tmp_path / "lig.frcmod", bindir.parent / "dat" / "leap" / "parm" / "gaff2.dat")
    (tmp_path / "leap.in").write_text("source leaprc.gaff2\nloadamberparams lig.frcmod\nLIG = loadmol2 lig.mol2\n"
                                      "saveamberparm LIG lig.prmtop lig.inpcrd\nquit\n")
    run("tleap", "-f", "leap.in")
    prmtop = app.AmberPrmtopFile(str(tmp_path / "lig.prmtop"))
    return prmtop.createSystem(nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False)


def system_from_parameters(p):
    """An OpenMM System holding exactly the returned terms."""
    system = mm.System()
    for _ in p["charges"]:
        system.addParticle(12.0)
    bonds = mm.HarmonicBondForce()
    for (a, b), (r0, k) in zip(p["bonds"], p["bond_params"]):
        bonds.addBond(int(a), int(b), float(r0), float(k))
    angles = mm.HarmonicAngleForce()
    for (a, b, c), (t0, k) in zip(p["angles"], p["angle_params"]):
        angles.addAngle(int(a), int(b), int(c), float(t0), float(k))
    torsions = mm.PeriodicTorsionForce()
    for key in ("dihedrals", "impropers"):
        for atoms, terms in zip(p[key], p[key[:-1] + "_params"]):
            for periodicity, phase, k in terms:
                if periodicity > 0:
                    torsions.addTorsion(*map(int, atoms), int(periodicity), float(phase), float(k))
    nonbonded = mm.NonbondedForce()
    nonbonded.setNonbondedMethod(mm.NonbondedForce.NoCutoff)
    for q, s, e in zip(p["charges"], p["sigmas"], p["epsilons"]):
        nonbonded.addParticle(float(q), float(s), float(e))
    nonbonded.createExceptionsFromBonds([(int(a), int(b)) for a, b in p["bonds"]], 0.0, 0.0)
    for (a, b), (qq, s, e) in zip(p["pairs_14"], p["exception_14_params"]):
        nonbonded.addException(int(a), int(b), float(qq), float(s), float(e), True)
    for force in (bonds, angles, torsions, nonbonded):
        system.addForce(force)
    return system


def energies_by_force(system, positions_nm):
    """Energy of each force class (the motion remover and the total left out)."""
    out = mm_reference.energies_by_force(system, positions_nm)
    return {name: e for name, e in out.items() if name not in ("CMMotionRemover", "total")}


@pytest.mark.parametrize("smiles", [
    "CCOC(=O)c1ccccc1",                      # ester, aromatic ring
    "CC(C)Cc1ccc(cc1)C(C)C(=O)[O-]",         # carboxylate anion
    "C[NH3+]",                               # ammonium cation
    "Cn1cnc2c1c(=O)n(C)c(=O)n2C",            # caffeine: ring amides, imidazole
    "c1ccc2[nH]c(-c3cscn3)nc2c1",            # thiabendazole: torsions filled (cd-ss)
    "OC(=O)C=CC=CC#N",                       # conjugated chain, nitrile: torsions filled (ce-cg)
    "CC(=O)Nc1ccc(O)cc1",                    # paracetamol: amide (ns) torsions filled
])
def test_energy_equals_amber_tools_with_the_same_charges(smiles, tmp_path):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=1)
    AllChem.MMFFOptimizeMolecule(mol)
    ours = kalvane.parameterize_ligand(mol)
    assert ours["num_skipped"] == 0
    assert abs(float(ours["charges"].sum()) - Chem.GetFormalCharge(mol)) < 1e-4
    positions = mol.GetConformer().GetPositions() / 10.0
    expected = energies_by_force(amber_tools_system(mol, ours["charges"], tmp_path), positions)
    got = energies_by_force(system_from_parameters(ours), positions)
    assert set(got) == set(expected)
    total = sum(abs(v) for v in expected.values())
    for name, value in expected.items():
        assert abs(got[name] - value) <= 1e-4 * total, name


def test_missing_terms_are_filled_and_named(caplog):
    mol = Chem.AddHs(Chem.MolFromSmiles("CC(=O)Nc1ccccc1"))
    AllChem.EmbedMolecule(mol, randomSeed=1)
    with caplog.at_level("WARNING", logger="kalvane"):
        p = kalvane.parameterize_ligand(mol)
    assert "torsion c3-c-ns-hn from c3-c-n-hn" in p["filled_terms"]
    assert any("were filled from similar atom types" in r.getMessage() for r in caplog.records)


def test_parameter_file_errors_are_clear(tmp_path, monkeypatch):
    mol = Chem.AddHs(Chem.MolFromSmiles("CO"))
    with pytest.raises(ValueError, match="Ligand parameterization failed"):
        kalvane.parameterize_ligand(mol, parameter_file=tmp_path / "missing.dat")
    bad = tmp_path / "bad.dat"
    bad.write_text("title\nc  12.01\n\nc\nc -c   abc  1.5\n")
    with pytest.raises(ValueError, match="line 5"):
        kalvane.parameterize_ligand(mol, parameter_file=bad)
    with pytest.raises(ValueError, match="2 charges for 6 atoms"):
        kalvane.parameterize_ligand(mol, charges=[0.0, 0.0])
    iron = Chem.AddHs(Chem.MolFromSmiles("[Fe+2]"))
    with pytest.raises(ValueError, match="no Lennard-Jones parameters"):
        kalvane.parameterize_ligand(iron, charges=[2.0])


def gaff_xml(name="gaff-2.2.20.xml"):
    """A GAFF force-field XML of openmmforcefields, found without importing the package."""
    import importlib.util
    spec = importlib.util.find_spec("openmmforcefields")
    if spec is None:
        pytest.skip("openmmforcefields is not installed")
    return pathlib.Path(list(spec.submodule_search_locations)[0]) / "ffxml" / "amber" / "gaff" / "ffxml" / name


def openmm_system_from_xml(mol, types, charges, xml, tmp_path):
    """OpenMM's own matching of the XML's terms: createSystem with a residue template
    holding our types and charges."""
    from openmm import app
    top = app.Topology()
    res = top.addResidue("LIG", top.addChain())
    atoms = [top.addAtom(f"A{i}", app.Element.getByAtomicNumber(a.GetAtomicNum()), res)
             for i, a in enumerate(mol.GetAtoms())]
    for b in mol.GetBonds():
        top.addBond(atoms[b.GetBeginAtomIdx()], atoms[b.GetEndAtomIdx()])
    lines = ['<ForceField><Residues><Residue name="LIG">']
    lines += [f'<Atom name="A{i}" type="{t}" charge="{float(q)!r}"/>' for i, (t, q) in enumerate(zip(types, charges))]
    lines += [f'<Bond atomName1="A{b.GetBeginAtomIdx()}" atomName2="A{b.GetEndAtomIdx()}"/>' for b in mol.GetBonds()]
    lines.append("</Residue></Residues></ForceField>")
    (tmp_path / "lig.xml").write_text("\n".join(lines))
    ff = app.ForceField(str(xml), str(tmp_path / "lig.xml"))
    return ff.createSystem(top, nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False,
                           removeCMMotion=False)


@pytest.mark.parametrize("smiles", [
    "CCOC(=O)c1ccccc1",
    "CC(C)Cc1ccc(cc1)C(C)C(=O)[O-]",
    "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "CC(=O)Oc1ccccc1C(=O)O",
    "Cc1ccc(cc1)[N+](=O)[O-]",
    "C[NH3+]",
])
def test_gaff_xml_terms_equal_openmm_createsystem(smiles, tmp_path):
    """The same GAFF2 in OpenMM's XML format (openmmforcefields' 2.2.20, which has the
    newer types nu, nz...): our terms, OpenMM's createSystem with a template of our types
    and charges, equal energy per force."""
    xml = gaff_xml()
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=1)
    AllChem.MMFFOptimizeMolecule(mol)
    ours = kalvane.parameterize_ligand(mol, parameter_file=xml)
    assert ours["num_skipped"] == 0 and not ours["filled_terms"]
    positions = mol.GetConformer().GetPositions() / 10.0
    expected = energies_by_force(openmm_system_from_xml(mol, ours["atom_types"], ours["charges"], xml, tmp_path),
                                 positions)
    got = energies_by_force(system_from_parameters(ours), positions)
    assert set(got) == set(expected)
    total = sum(abs(v) for v in expected.values())
    for name, value in expected.items():
        assert abs(got[name] - value) <= 1e-4 * total, (name, got[name], value)
