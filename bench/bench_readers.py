"""parse_pdb / parse_mmcif / parse_pqr on a large generated structure vs gemmi and biotite.

The structure is built from a real entry (3wip, 17k atoms) copied on a grid until it holds
about 500,000 atoms, written as PDB, mmCIF and PQR. Every reader goes from the path to the
same columns: coordinates as a float32 (N, 3) array plus names, elements, residue names,
residue numbers, chains, B-factors and occupancies.
"""

import gc
import os
import subprocess
import sys
import tempfile

import numpy as np

from common import median_time, report, testdata_dir

import kalvane

TARGET_ATOMS = 500_000


def build_files(folder):
    src = kalvane.parse_pdb(os.path.join(testdata_dir(), "structures", "3wip.pdb"))
    n = src["num_atoms"]
    copies = (TARGET_ATOMS + n - 1) // n
    chains = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    pdb, cif, pqr = [], [], []
    cif.append("data_big\nloop_\n" + "".join(f"_atom_site.{c}\n" for c in [
        "group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
        "label_asym_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z",
        "occupancy", "B_iso_or_equiv", "auth_seq_id", "auth_asym_id", "pdbx_PDB_model_num"]))
    serial = 0
    for c in range(copies):
        shift = np.array([(c % 5) * 120.0, (c // 5 % 5) * 120.0, (c // 25) * 120.0], dtype=np.float32)
        xyz = src["coords"] + shift
        for i in range(n):
            serial += 1
            chain = chains[(c * 6 + ord(src["chain_ids"][i][:1] or "A")) % 26]
            name, res, el = src["atom_names"][i], src["res_names"][i], src["elements"][i]
            rid = src["res_ids"][i]
            x, y, z = xyz[i]
            rec = "HETATM" if src["is_hetatm"][i] else "ATOM"
            pdb.append(f"{rec:<6}{serial % 100000:5d} {name:<4} {res:>3} {chain}{rid:4d}    "
                       f"{x:8.3f}{y:8.3f}{z:8.3f}{1.0:6.2f}{src['b_factors'][i]:6.2f}          {el:>2}\n")
            cif.append(f"{rec} {serial} {el or 'C'} {name} . {res} {chain} {rid} ? {x:.3f} {y:.3f} {z:.3f} "
                       f"1.00 {src['b_factors'][i]:.2f} {rid} {chain} 1\n")
            pqr.append(f"{rec} {serial} {name} {res} {chain} {rid} {x:.3f} {y:.3f} {z:.3f} 0.1000 1.5000\n")
    paths = {}
    for ext, lines in (("pdb", pdb), ("cif", cif), ("pqr", pqr)):
        p = os.path.join(folder, f"big.{ext}")
        with open(p, "w") as f:
            f.writelines(lines)
        paths[ext] = p
    return paths, serial


def gemmi_pdb(path):
    import gemmi
    st = gemmi.read_pdb(path)
    coords, names, els, resn, resi, chains, bf, occ = [], [], [], [], [], [], [], []
    for ch in st[0]:
        for r in ch:
            for a in r:
                p = a.pos
                coords.append((p.x, p.y, p.z))
                names.append(a.name)
                els.append(a.element.name)
                resn.append(r.name)
                resi.append(r.seqid.num)
                chains.append(ch.name)
                bf.append(a.b_iso)
                occ.append(a.occ)
    return np.asarray(coords, dtype=np.float32)


def gemmi_cif(path):
    import gemmi
    block = gemmi.cif.read(path).sole_block()
    cat = block.get_mmcif_category("_atom_site.")
    coords = np.array([cat["Cartn_x"], cat["Cartn_y"], cat["Cartn_z"]], dtype=np.float32).T.copy()
    return coords, cat["label_atom_id"], cat["type_symbol"], cat["label_comp_id"], cat["label_seq_id"]


def biotite_pdb(path):
    import biotite.structure.io.pdb as pdb
    return pdb.PDBFile.read(path).get_structure(model=1)


def biotite_cif(path):
    import biotite.structure.io.pdbx as pdbx
    return pdbx.get_structure(pdbx.CIFFile.read(path), model=1)


def memory_child(fn_name, path):
    """Peak extra resident memory (MB) of a fresh process running one reader.

    The child resets its own peak counter first (a forked child can inherit the
    parent's high-water mark), then reports peak minus the resident size before the call.
    """
    code = (
        "import kalvane\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key):\n"
        "            return int(line.split()[1])\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = status('VmRSS:')\n"
        f"d = kalvane.{fn_name}({path!r})\n"
        "print(status('VmHWM:') - before)\n"
    )
    return int(subprocess.check_output([sys.executable, "-c", code]).split()[0]) / 1024.0


def main():
    with tempfile.TemporaryDirectory() as folder:
        paths, n = build_files(folder)
        print(f"{n} atoms; sizes: " + ", ".join(f"{k} {os.path.getsize(p) / 1e6:.1f} MB" for k, p in paths.items()))
        gc.collect()
        ours = median_time(lambda: kalvane.parse_pdb(paths["pdb"]))
        peers = {"gemmi.read_pdb + columns": median_time(lambda: gemmi_pdb(paths["pdb"]), repeat=3)}
        peers["biotite PDBFile"] = median_time(lambda: biotite_pdb(paths["pdb"]), repeat=1, warmup=0)
        report("parse_pdb", ours, peers)

        ours = median_time(lambda: kalvane.parse_mmcif(paths["cif"]))
        peers = {"gemmi.cif + get_mmcif_category": median_time(lambda: gemmi_cif(paths["cif"]), repeat=3)}
        peers["biotite CIFFile"] = median_time(lambda: biotite_cif(paths["cif"]), repeat=1, warmup=0)
        report("parse_mmcif", ours, peers)

        ours = median_time(lambda: kalvane.parse_pqr(paths["pqr"]))
        report("parse_pqr", ours, {})

        for fn, ext in (("parse_pdb", "pdb"), ("parse_mmcif", "cif")):
            mb = memory_child(fn, paths[ext])
            size = os.path.getsize(paths[ext]) / 1e6
            print(f"{fn}: peak extra memory {mb:.0f} MB for a {size:.0f} MB file ({mb / size:.1f}x the file size)")


if __name__ == "__main__":
    main()
