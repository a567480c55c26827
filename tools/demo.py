"""Demo: read real structures with kalvane and show what came out.

Uses structure files installed by the MDAnalysisTests package (a PDB, a PQR) and
writes a small two-model mmCIF file of its own, so it runs on any machine after
`make demo` has done the set-up.
"""

import os
import tempfile
import time

import numpy as np

import kalvane


def mdanalysis_test_file(name):
    import MDAnalysisTests.datafiles as d

    return os.path.join(os.path.dirname(d.__file__), "data", name)


def show(title, d, seconds):
    n = d["num_atoms"]
    print(f"\n== {title}: {n} atoms in {seconds * 1e3:.1f} ms")
    print(f"   coords {d['coords'].dtype} {d['coords'].shape}; centroid "
          f"{[round(float(v), 2) for v in d['coords'].mean(axis=0)]}")
    chains = sorted(set(d["chain_ids"]))
    print(f"   chains {chains[:10]}{' ...' if len(chains) > 10 else ''}; "
          f"residues {len(set(zip(d['chain_ids'], d['res_ids'])))}; hetero atoms {sum(d['is_hetatm'])}")
    print("   first atoms:")
    for i in range(min(4, n)):
        extra = f" q={d['charges'][i]:+.3f} r={d['radii'][i]:.3f}" if "charges" in d else ""
        print(f"     {d['atom_names'][i]:<4} {d['res_names'][i]:<4} {d['chain_ids'][i] or '-':>2} "
              f"{d['res_ids'][i]:>5}  {d['elements'][i]:<2} {[round(float(v), 3) for v in d['coords'][i]]}{extra}")


def timed(fn, path):
    t0 = time.perf_counter()
    d = fn(path)
    return d, time.perf_counter() - t0


def main():
    print(f"kalvane {kalvane.__version__}: {len(kalvane.__all__)} names registered")
    pdb = mdanalysis_test_file("adk_open.pdb")
    show("PDB  adk_open.pdb (adenylate kinase)", *timed(kalvane.parse_pdb, pdb))
    pqr = mdanalysis_test_file("adk_open.pqr")
    d, t = timed(kalvane.parse_pqr, pqr)
    show("PQR  adk_open.pqr", d, t)
    print(f"   total charge {sum(d['charges']):+.2f} e")

    cif_text = """data_demo
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.pdbx_PDB_model_num
ATOM 1 N N GLY A 1 0.000 0.000 0.000 1
ATOM 2 C CA GLY A 1 1.458 0.000 0.000 1
HETATM 3 O O HOH B . 5.000 5.000 5.000 1
ATOM 4 N N GLY A 1 0.100 0.000 0.000 2
ATOM 5 C CA GLY A 1 1.558 0.000 0.000 2
HETATM 6 O O HOH B . 5.100 5.000 5.000 2
"""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "demo.cif")
        with open(path, "w") as f:
            f.write(cif_text)
        show("mmCIF two models (all models are returned)", *timed(kalvane.parse_mmcif, path))

    # The structure pipeline: residues laid out on the 37-slot atom grid. This CHARMM-written
    # file names isoleucine's CD1 "CD" and the C-terminal oxygens OT1/OT2; they are read as the
    # standard atoms. Any warnings arrive through Python's logging, under the "kalvane" logger.
    spec = kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom37, compute_rbf=True, rbf_num_neighbors=16)
    t0 = time.perf_counter()
    s = kalvane.parse_structure(pdb, spec)
    n_res = len(s["aatype"])
    print(f"\n== parse_structure Atom37 + radial basis features: {n_res} residues in "
          f"{(time.perf_counter() - t0) * 1e3:.1f} ms")
    print(f"   coordinates {s['coordinates'].shape} (residue x 37 slots x xyz, flat), "
          f"atom_mask filled {int(s['atom_mask'].sum())} of {s['atom_mask'].size} slots")
    print(f"   keys: {', '.join(s)}")

    # Structural comparison: the open and closed forms of the same enzyme.
    def ca_trace(path):
        d = kalvane.parse_pdb(path)
        keep = [i for i, name in enumerate(d["atom_names"]) if name == "CA"]
        return np.ascontiguousarray(d["coords"][keep])

    closed = mdanalysis_test_file("adk_closed.pdb")
    a, b = ca_trace(pdb), ca_trace(closed)
    r = kalvane.tm_align(a, b)
    rmsd = kalvane.kabsch_rmsd(a, b)["rmsd"] if len(a) == len(b) else float("nan")
    print(f"\n== tm_align open vs closed adenylate kinase ({len(a)} vs {len(b)} CA): "
          f"TM-score {r['tm_score_norm1']:.3f} / {r['tm_score_norm2']:.3f}, "
          f"{r['n_aligned']} aligned; Kabsch RMSD {rmsd:.2f} A")

    # A trajectory: every frame of an XTC file, read with an offsets sidecar in a temp folder.
    import shutil
    with tempfile.TemporaryDirectory() as folder:
        xtc = os.path.join(folder, "adk.xtc")
        shutil.copy(mdanalysis_test_file("adk_oplsaa.xtc"), xtc)
        t0 = time.perf_counter()
        frames = kalvane.read_xtc_lazy(xtc, stride=1)
        print(f"\n== read_xtc_lazy: {frames['num_frames']} frames x {frames['num_atoms']} atoms in "
              f"{(time.perf_counter() - t0) * 1e3:.1f} ms; coordinates {frames['coordinates'].shape} (A); "
              f"frame_count via sidecar: {kalvane.frame_count(xtc)}")

    try:
        kalvane.parse_pdb("/no/such/file.pdb")
    except ValueError as e:
        print(f"\nBad input fails clearly: ValueError: {e}")


if __name__ == "__main__":
    main()
