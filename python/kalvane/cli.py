"""The ``kalvane`` command: look into files, align structures, download entries, featurize corpora.

    kalvane info FILE...            what a structure, trajectory or FoldComp file holds
    kalvane tmalign A B [--json]    structural alignment of two CA traces
    kalvane fetch SOURCE ID...      download entries from public archives
    kalvane featurize INPUTS --out DIR [--scheduler ADDRESS]
    kalvane convert IN OUT          PDB <-> mmCIF (.gz by name), FoldComp entries to either

Every command is also callable as ``main([...])``, which returns the exit status.
Errors of the input (unreadable or malformed files) print one line on stderr and
exit with status 1; usage errors exit with status 2.
"""

import argparse
import contextlib
import gzip
import json
import logging
import os
import shutil
import sys
import tempfile

import numpy as np

from . import __version__
from . import _kalvaner as _k
from ._traces import ONE_LETTER, first_model_end, structure_ca_trace, system_ca_trace

STRUCTURE_SUFFIXES = (".pdb", ".ent", ".cif", ".mmcif", ".pqr")
TRAJECTORY_SUFFIXES = (".xtc", ".trr", ".dcd")
WATER_NAMES = {"HOH", "WAT", "DOD", "H2O", "SOL", "TIP3", "TIP", "TIP3P", "SPC"}


class CliError(Exception):
    """A failure to report on one line (exit status 1)."""


# ------------------------------------------------------------------ helpers


_log = logging.getLogger("kalvane.cli")


def _show_progress():
    return sys.stdout.isatty() and sys.stderr.isatty()


def progress(iterable, total=None, desc=None):
    """tqdm over iterable when tqdm is installed and the output is a terminal."""
    if not _show_progress():
        return iterable
    try:
        from tqdm import tqdm
    except ImportError:
        return iterable
    return tqdm(iterable, total=total, desc=desc, file=sys.stderr, leave=False)


def _strip_gz(path):
    return path[:-3] if path.lower().endswith(".gz") else path


def _suffix(path):
    return os.path.splitext(_strip_gz(path))[1].lower()


@contextlib.contextmanager
def _plain_file(path):
    """The path itself, or for NAME.gz a temporary decompressed copy named NAME."""
    if not path.lower().endswith(".gz"):
        yield path
        return
    with tempfile.TemporaryDirectory(prefix="kalvane-") as folder:
        out = os.path.join(folder, os.path.basename(_strip_gz(path)))
        try:
            with gzip.open(path, "rb") as fin, open(out, "wb") as fout:
                shutil.copyfileobj(fin, fout)
        except OSError as exc:  # missing file, or not gzip data
            raise CliError(f"{path}: cannot decompress: {exc}") from None
        yield out


def _foldcomp_db_base(path):
    """The database path (without .index) if path names a FoldComp database, else None."""
    base = path[:-6] if path.endswith(".index") else path
    if os.path.isfile(base) and os.path.isfile(base + ".index"):
        return base
    return None


def kind_of(path):
    """'structure', 'trajectory', 'foldcomp', 'foldcomp-db' or 'hdf5' by name; CliError otherwise."""
    if _foldcomp_db_base(path):
        return "foldcomp-db"
    ext = _suffix(path)
    if ext in STRUCTURE_SUFFIXES:
        return "structure"
    if ext in TRAJECTORY_SUFFIXES:
        return "trajectory"
    if ext == ".fcz":
        return "foldcomp"
    if ext in (".h5", ".hdf5"):
        return "hdf5"
    raise CliError(f"{path}: unknown file kind (expected one of "
                   f"{', '.join(STRUCTURE_SUFFIXES + TRAJECTORY_SUFFIXES)}, .fcz, .h5, "
                   "or a FoldComp database with its .index)")


def read_atoms(path):
    """Reader dict of a structure file (all models for mmCIF, model 1 for PDB)."""
    with _plain_file(path) as plain:
        ext = _suffix(plain)
        if ext in (".cif", ".mmcif"):
            return _k.parse_mmcif(plain)
        if ext == ".pqr":
            return _k.parse_pqr(plain)
        return _k.parse_pdb(plain)


# Where the first model of a reader dict ends (shared with the CA traces).
_first_model_end = first_model_end


def _count_models(d):
    n, m = d["num_atoms"], _first_model_end(d)
    return n // m if m else 1


def _pdb_model_count(path):
    count = 0
    opener = gzip.open if path.lower().endswith(".gz") else open
    with opener(path, "rt", errors="replace") as f:
        for line in f:
            if line.startswith("MODEL "):
                count += 1
    return max(count, 1)


def ca_trace(path, chain=None):
    """(coordinates float32 (n, 3), residue names or None, label) of one chain's CA atoms.

    Structure files: first model; the chain named by `chain`, else the first chain
    that has CA atoms; one CA per residue (the first, so alternate locations do not
    double residues). FoldComp entries: the CA atoms of the entry. A FoldComp
    database entry is named DB:NAME (NAME as in the .lookup file, or its number).
    """
    db, name = _split_db_entry(path)
    if db is not None:
        system = _open_db_entry(db, name)
        return _ca_of_system(system), None, f"{os.path.basename(db)}:{name}"
    kind = kind_of(path)
    if kind == "foldcomp":
        return _ca_of_system(_k.parse_foldcomp(path)), None, path
    if kind != "structure":
        raise CliError(f"{path}: not a structure or FoldComp file")
    # The trace tm_align_all builds from the same file.
    try:
        coords, names, chain = structure_ca_trace(path, chain)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    return coords, names, f"{path}:{chain}"


def _split_db_entry(path):
    if ":" in path and not os.path.exists(path):
        db, _, name = path.rpartition(":")
        if _foldcomp_db_base(db):
            return _foldcomp_db_base(db), name
    return None, None


def _open_db_entry(db, name, full_atoms=False):
    """Entry NAME (or number) of the FoldComp database DB: an AtomicSystem of its backbone, or
    with full_atoms a reader dict of every stored atom."""
    try:
        database = _k.FoldCompDatabase(db)
    except OSError as exc:
        raise CliError(f"{db}: {exc}") from None
    try:
        if name.isdigit() and name not in database:
            return database.get(int(name), full_atoms=full_atoms)
        return database.get_by_name(name, full_atoms=full_atoms)
    except (KeyError, IndexError, ValueError) as exc:
        raise CliError(f"{db}: no entry {name!r} ({exc})") from None


def _ca_of_system(system):
    coords = system_ca_trace(system)
    if not len(coords):
        raise CliError("entry has no CA atoms")
    return coords


# ------------------------------------------------------------------ tmalign


def _alignment_rows(pairs, xa, xb, names_a, names_b, rot, t):
    """The alignment as three lines: residues of A, a match line, residues of B.

    Every residue appears once, in chain order; aligned pairs share a column, marked
    ':' when the superposed CA atoms are within 5 A and '.' otherwise; residues
    between aligned pairs face gaps ('-')."""
    def letter(names, i):
        return ONE_LETTER.get(names[i], "X") if names is not None else "X"

    top, mid, bottom = [], [], []
    i0 = j0 = 0
    moved = xa.astype(np.float64) @ rot.T + t
    for i, j in list(pairs) + [(len(xa), len(xb))]:
        for ii in range(i0, i):
            top.append(letter(names_a, ii)), mid.append(" "), bottom.append("-")
        for jj in range(j0, j):
            top.append("-"), mid.append(" "), bottom.append(letter(names_b, jj))
        if i < len(xa):
            close = np.linalg.norm(moved[i] - xb[j]) < 5.0
            top.append(letter(names_a, i)), mid.append(":" if close else "."), bottom.append(letter(names_b, j))
        i0, j0 = i + 1, j + 1
    return "".join(top), "".join(mid), "".join(bottom)


def tmalign_summary(a, b, chain_a=None, chain_b=None, alignment=False):
    """The numbers of `kalvane tmalign` as a dict (see cmd_tmalign); with `alignment`, also
    the aligned residue pairs and the alignment's three lines."""
    xa, names_a, label_a = ca_trace(a, chain_a)
    xb, names_b, label_b = ca_trace(b, chain_b)
    try:
        r = _k.tm_align(xa, xb)
    except ValueError as exc:
        raise CliError(str(exc)) from None
    rot = np.asarray(r["rotation"], dtype=np.float64)
    t = np.asarray(r["translation"], dtype=np.float64)
    pairs = r["aligned_pairs"].tolist()
    seq_id = None
    if names_a is not None and names_b is not None and pairs:
        same = sum(1 for i, j in pairs if names_a[i] == names_b[j])
        seq_id = same / len(pairs)
    out = {
        "structure_1": label_a,
        "structure_2": label_b,
        "length_1": int(len(xa)),
        "length_2": int(len(xb)),
        "aligned_length": int(r["n_aligned"]),
        "rmsd": float(r["rmsd"]) if pairs else float("nan"),
        "seq_id": seq_id,
        "tm_score_1": float(r["tm_score_norm1"]),
        "tm_score_2": float(r["tm_score_norm2"]),
        "d0_1": float(r["d0_norm1"]),
        "d0_2": float(r["d0_norm2"]),
        "rotation": rot.tolist(),
        "translation": t.tolist(),
    }
    if alignment:
        top, mid, bottom = _alignment_rows(pairs, xa, xb, names_a, names_b, rot, t)
        out["aligned_pairs"] = pairs
        out["alignment"] = [top, mid, bottom]
    return out


def cmd_tmalign(args):
    s = tmalign_summary(args.a, args.b, args.chain_a, args.chain_b, alignment=args.alignment)
    if args.json:
        print(json.dumps(s, indent=2, allow_nan=True))
        return 0
    seq = "" if s["seq_id"] is None else f", sequence identity {s['seq_id']:.3f}"
    print(f"structure 1: {s['structure_1']} ({s['length_1']} residues), superposed onto")
    print(f"structure 2: {s['structure_2']} ({s['length_2']} residues)")
    print(f"aligned length {s['aligned_length']}, RMSD {s['rmsd']:.2f} A{seq}")
    print(f"TM-score {s['tm_score_1']:.5f}  normalised by structure 1 (L={s['length_1']}, d0={s['d0_1']:.2f})")
    print(f"TM-score {s['tm_score_2']:.5f}  normalised by structure 2 (L={s['length_2']}, d0={s['d0_2']:.2f})")
    print("rotation and translation mapping structure 1 onto structure 2:")
    for row, tv in zip(s["rotation"], s["translation"]):
        print("  " + " ".join(f"{v:+.6f}" for v in row) + f"   {tv:+.4f}")
    if "alignment" in s:
        print('alignment (":" aligned pair within 5 A, "." other aligned pair, "-" gap):')
        for line in s["alignment"]:
            print(line)
    return 0


# ------------------------------------------------------------------ info


def structure_info(path):
    d = read_atoms(path)
    end = _first_model_end(d)
    models = _pdb_model_count(path) if _suffix(path) in (".pdb", ".ent") else _count_models(d)
    chains, res_ids, res_names = d["chain_ids"][:end], d["res_ids"][:end], d["res_names"][:end]
    het = d["is_hetatm"][:end]
    per_chain = {}
    residues = set()
    waters = set()
    for c, r, n, h in zip(chains, res_ids, res_names, het):
        key = (c, r, n)
        if n in WATER_NAMES:
            waters.add(key)
            continue
        residues.add(key)
        entry = per_chain.setdefault(c, [set(), set()])
        entry[1 if h else 0].add(key)
    ca = sum(1 for a in d["atom_names"][:end] if a == "CA")
    elements = {}
    for e in d["elements"][:end]:
        elements[e or "?"] = elements.get(e or "?", 0) + 1
    return {
        "file": path, "kind": "structure", "format": _suffix(path).lstrip("."),
        "models": models, "atoms_per_model": end, "atoms_read": d["num_atoms"],
        "chains": {c: {"polymer_residues": len(p), "hetero_residues": len(h)}
                   for c, (p, h) in per_chain.items()},
        "residues": len(residues), "waters": len(waters), "ca_atoms": ca,
        "hetero_atoms": int(sum(het)), "elements": dict(sorted(elements.items())),
        "centroid": [round(float(v), 3) for v in d["coords"][:end].mean(axis=0)] if end else None,
    }


def trajectory_info(path):
    ext = _suffix(path)
    with _plain_file(path) as plain, _reader_warnings() as warnings:
        reader = {".xtc": _k.parse_xtc, ".trr": _k.parse_trr, ".dcd": _k.parse_dcd}[ext]
        t = reader(plain)
    for warning in warnings:  # the reader saw the decompressed copy of a .gz file by another name
        _log.warning("%s", warning.replace(plain, path))
    xyz = t["coordinates"]
    times = np.asarray(t["times"])
    out = {"file": path, "kind": "trajectory", "format": ext.lstrip("."),
           "frames": int(t["num_frames"]), "atoms": int(t["num_atoms"]),
           "time_ps": [float(times[0]), float(times[-1])] if len(times) else None}
    if "unit_cells" in t:
        out["unit_cell_first_frame"] = [round(float(v), 3) for v in t["unit_cells"][0]] if len(times) else None
    if "box_vectors" in t and len(times):
        out["box_diagonal_first_frame"] = [round(float(v), 3) for v in np.diag(t["box_vectors"][0])]
    if len(times):
        out["radius_of_gyration_first_last"] = [round(_k.radius_of_gyration(xyz[0]), 3),
                                                round(_k.radius_of_gyration(xyz[-1]), 3)]
    return out


def foldcomp_info(path):
    system = _k.parse_foldcomp(path)
    names = system.atom_names
    return {"file": path, "kind": "foldcomp", "atoms": len(names),
            "residues": sum(1 for a in names if a == "CA"),
            "elements": sorted(set(system.elements))}


def foldcomp_db_info(path):
    base = _foldcomp_db_base(path)
    try:
        db = _k.FoldCompDatabase(base)
    except OSError as exc:
        raise CliError(f"{path}: {exc}") from None
    names = []
    lookup = base + ".lookup"
    if os.path.isfile(lookup):
        with open(lookup, errors="replace") as f:
            names = [line.split("\t")[1].strip() for line in f if "\t" in line]
    out = {"file": path, "kind": "foldcomp-db", "entries": len(db), "first_names": names[:5]}
    if len(db):
        first = db.get(int(open(base + ".index").readline().split("\t")[0]))
        out["first_entry_residues"] = sum(1 for a in first.atom_names if a == "CA")
    return out


def hdf5_info(path):
    try:
        meta = _k.parse_mdtraj_h5_metadata(path)
    except ValueError:
        meta = _k.parse_mdcath_metadata(path)
    return {"file": path, "kind": "hdf5",
            **{k: (v if isinstance(v, (int, float, str)) else f"{type(v).__name__} of {len(v)}")
               for k, v in meta.items()}}


class _WarningList(logging.Handler):
    """Collects the warnings the readers log while one file is read."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def _reader_warnings():
    """The warnings logged under "kalvane" meanwhile; they go nowhere else (an enclosing
    collection sees only what the inner one passes on)."""
    handler = _WarningList()
    logger = logging.getLogger("kalvane")
    outer = [h for h in logger.handlers if isinstance(h, _WarningList)]
    for h in outer:
        logger.removeHandler(h)
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    try:
        yield handler.messages
    finally:
        logger.propagate = propagate
        logger.removeHandler(handler)
        for h in outer:
            logger.addHandler(h)


def file_info(path):
    """What a file holds; the readers' warnings (a trajectory cut short, ...) under "warnings".
    A damaged trajectory without one complete frame is an error."""
    if not os.path.exists(path) and not _split_db_entry(path)[0]:
        raise CliError(f"{path}: no such file")
    kind = kind_of(path)
    fn = {"structure": structure_info, "trajectory": trajectory_info, "foldcomp": foldcomp_info,
          "foldcomp-db": foldcomp_db_info, "hdf5": hdf5_info}[kind]
    with _reader_warnings() as warnings:
        try:
            info = fn(path)
        except (ValueError, OSError, RuntimeError) as exc:
            raise CliError(f"{path}: {exc}") from None
    if warnings:
        if kind == "trajectory" and info["frames"] == 0:
            raise CliError(f"{path}: no complete frame: {warnings[0]}")
        info["warnings"] = warnings
    return info


def _print_info(info):
    print(f"{info['file']}: {info['kind']}" + (f" ({info['format']})" if "format" in info else ""))
    for key, value in info.items():
        if key in ("file", "kind", "format", "warnings"):
            continue
        if key == "chains":
            value = ", ".join(f"{c or '-'} ({v['polymer_residues']} residues"
                              + (f", {v['hetero_residues']} hetero groups" if v["hetero_residues"] else "")
                              + ")" for c, v in value.items())
        elif key == "elements" and isinstance(value, dict):
            value = " ".join(f"{e}:{n}" for e, n in value.items())
        print(f"  {key.replace('_', ' '):<28} {value}")


def cmd_info(args):
    infos = []
    status = 0
    for path in progress(args.files, total=len(args.files), desc="info"):
        try:
            infos.append(file_info(path))
        except CliError as exc:
            print(f"kalvane info: {exc}", file=sys.stderr)
            status = 1
            continue
        for warning in infos[-1].get("warnings", ()):
            print(f"kalvane info: warning: {warning}", file=sys.stderr)
    if args.json:
        print(json.dumps(infos if len(args.files) > 1 else (infos[0] if infos else None), indent=2))
    else:
        for info in infos:
            _print_info(info)
    return status


# ------------------------------------------------------------------ fetch


def cmd_fetch(args):
    fns = {
        "rcsb": lambda i: _k.fetch_rcsb(i, args.out, args.format),
        "afdb": lambda i: _k.fetch_afdb(i, args.out, args.version),
        "mdcath": lambda i: _k.fetch_md_cath(i, args.out),
        "foldcomp-db": lambda i: _k.fetch_foldcomp_database(i, args.out, args.chunks),
    }
    status = 0
    for ident in progress(args.ids, total=len(args.ids), desc=f"fetch {args.source}"):
        try:
            print(fns[args.source](ident))
        except (RuntimeError, ValueError, OSError, TypeError) as exc:
            print(f"kalvane fetch: {ident}: {exc}", file=sys.stderr)
            status = 1
    return status


# ------------------------------------------------------------------ featurize


def _spec_from_args(args):
    if args.format is None and not args.add_hydrogens and not args.rbf:
        return None
    fmt = {"atom37": _k.CoordFormat.Atom37, "atom14": _k.CoordFormat.Atom14,
           "full": _k.CoordFormat.Full, "backbone": _k.CoordFormat.BackboneOnly}[args.format or "atom37"]
    return _k.OutputSpec(coord_format=fmt, add_hydrogens=args.add_hydrogens, compute_rbf=args.rbf)


def cmd_featurize(args):
    try:
        from . import distributed
    except ImportError as exc:
        raise CliError(f"featurize needs the distributed extra: {exc}") from None
    inputs = args.inputs
    if len(inputs) == 1 and os.path.isdir(inputs[0]):
        inputs = inputs[0]
    elif len(inputs) == 1 and _foldcomp_db_base(inputs[0]):
        inputs = distributed.foldcomp_inputs(_foldcomp_db_base(inputs[0]))
    else:
        missing = [p for p in inputs if not os.path.exists(p)]
        if missing:
            raise CliError(f"no such file: {missing[0]}")
    client = None
    try:
        if args.scheduler:
            from distributed import Client

            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except (OSError, TimeoutError) as exc:
                raise CliError(f"cannot reach the scheduler at {args.scheduler}: {exc}") from None
        summary = distributed.featurize(inputs, args.out, _spec_from_args(args), client=client,
                                        shard_size=args.shard_size, progress=_show_progress(),
                                        mode="update" if args.update else "resume", retries=args.retries)
    except ImportError as exc:
        raise CliError(str(exc)) from None
    except (ValueError, TypeError, OSError) as exc:
        raise CliError(str(exc)) from None
    except KeyboardInterrupt:
        raise
    except Exception as exc:  # the cluster's verdict (a lost scheduler, a task that kept failing)
        raise CliError(f"the job stopped: {type(exc).__name__}: {exc}; run the same command again "
                       "to resume it") from None
    finally:
        if client is not None:
            client.close()
    if args.json:
        print(json.dumps(summary, indent=2, default=str))
    else:
        print(f"{summary['ok']} of {summary['inputs']} inputs featurized into {summary['output_dir']} "
              f"({summary['shards']} shards, {summary['shards_skipped']} already complete) "
              f"in {summary['seconds']:.1f} s")
        if summary["failed"]:
            print(f"{summary['failed']} failed; see _kalvane/manifest.parquet for their errors")
    return 1 if summary["failed"] and not summary["ok"] else 0


# ------------------------------------------------------------------ convert

OUTPUT_WRITERS = {".pdb": "write_pdb", ".ent": "write_pdb", ".cif": "write_mmcif", ".mmcif": "write_mmcif"}


def _foldcomp_full_atoms(path):
    """Every stored atom of a FoldComp entry (.fcz file or DB:NAME), as a reader dict."""
    db, name = _split_db_entry(path)
    if db:
        return _open_db_entry(db, name, full_atoms=True)
    return _k.parse_foldcomp(path, full_atoms=True)


def _with_model_ids(d, path, first_model):
    """The reader dict with model numbers, so every model is written as one."""
    ext = _suffix(path)
    if ext in (".pdb", ".ent"):
        # The PDB reader returns the first model only.
        models = _pdb_model_count(path)
        if models > 1 and not first_model:
            raise CliError(f"{path} holds {models} models and the PDB reader returns the first only: "
                           "pass --first-model to convert that one")
    if "model_ids" in d:
        return d
    if ext in (".cif", ".mmcif"):
        # parse_mmcif returns the models one after another.
        end = _first_model_end(d)
        if end and end < d["num_atoms"]:
            d = dict(d)
            d["model_ids"] = [1 + i // end for i in range(d["num_atoms"])]
        return d
    return d


def cmd_convert(args):
    out_ext = _suffix(args.output)
    writer = OUTPUT_WRITERS.get(out_ext)
    if writer is None:
        raise CliError(f"{args.output}: unknown output format (expected .pdb, .ent, .cif or .mmcif, "
                       "optionally followed by .gz)")
    db, _ = _split_db_entry(args.input)
    if db or _suffix(args.input) == ".fcz":
        d = _foldcomp_full_atoms(args.input)
    else:
        if kind_of(args.input) != "structure" or _suffix(args.input) == ".pqr":
            raise CliError(f"{args.input}: convert reads PDB, mmCIF (optionally .gz) or FoldComp entries")
        d = _with_model_ids(read_atoms(args.input), args.input, args.first_model)
    from . import _native  # noqa: PLC0415

    getattr(_native, writer)(d, args.output)
    models = len(set(d["model_ids"])) if "model_ids" in d else 1
    print(f"{args.output}: {d['num_atoms']} atoms" + (f" in {models} models" if models > 1 else ""))
    return 0


# ------------------------------------------------------------------ main


def build_parser():
    p = argparse.ArgumentParser(
        prog="kalvane", description="Protein structures and molecular-dynamics data from the command line.")
    p.add_argument("--version", action="version", version=f"kalvane {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    q = sub.add_parser("info", help="what a structure, trajectory or FoldComp file holds",
                       description="Summarise structure (PDB, mmCIF, PQR; .gz too), trajectory "
                                   "(XTC, TRR, DCD), FoldComp (.fcz, database) and HDF5 trajectory files.")
    q.add_argument("files", nargs="+", metavar="FILE")
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=cmd_info)

    q = sub.add_parser("tmalign", help="structural alignment of two CA traces",
                       description="Align the CA trace of A onto B (PDB, mmCIF or FoldComp files, "
                                   "or DB:NAME for an entry of a FoldComp database) and print "
                                   "lengths, aligned length, RMSD and both TM-scores.")
    q.add_argument("a", metavar="A")
    q.add_argument("b", metavar="B")
    q.add_argument("--chain-a", help="chain of A by author id (mmCIF label id accepted when no author chain has it; "
                                     "default: the first chain with CA atoms)")
    q.add_argument("--chain-b", help="chain of B, as --chain-a")
    q.add_argument("--alignment", action="store_true",
                   help="also print the residue alignment (with --json: the aligned index pairs and the "
                        "alignment lines)")
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=cmd_tmalign)

    q = sub.add_parser("fetch", help="download entries from public archives",
                       description="Download entries into --out (default .cache); prints each file's path. "
                                   "KALVANE_FETCH_BASE_URL replaces scheme and host of every request.")
    q.add_argument("source", choices=["rcsb", "afdb", "mdcath", "foldcomp-db"])
    q.add_argument("ids", nargs="+", metavar="ID")
    q.add_argument("--out", default=".cache", help="output folder (default .cache)")
    q.add_argument("--format", default="cif", choices=["cif", "pdb"], help="rcsb: file format")
    q.add_argument("--version", type=int, default=4, help="afdb: model version (default 4)")
    q.add_argument("--chunks", type=int, default=1, help="foldcomp-db: parallel download chunks")
    q.set_defaults(func=cmd_fetch)

    q = sub.add_parser("featurize", help="run structures through the pipeline into Parquet shards",
                       description="Featurize structure files (or a folder of them, or a FoldComp "
                                   "database) into Parquet shards under --out; locally, or on a Dask "
                                   "cluster with --scheduler. Needs the distributed extra. "
                                   "Re-running skips completed shards; --update adds new or "
                                   "changed inputs to an existing directory.")
    q.add_argument("inputs", nargs="+", metavar="INPUT")
    q.add_argument("--out", required=True, metavar="DIR")
    q.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler, e.g. tcp://host:8786")
    q.add_argument("--connect-timeout", default="30s", help="scheduler connection timeout (default 30s)")
    q.add_argument("--shard-size", type=int, default=None,
                   help="inputs per shard (default: from the number of inputs and worker threads, at most 256)")
    q.add_argument("--update", action="store_true",
                   help="featurize only new or changed inputs into an existing directory and drop "
                        "those no longer given")
    q.add_argument("--retries", type=int, default=1,
                   help="re-runs of a shard after an error outside parsing (default 1)")
    q.add_argument("--format", choices=["atom37", "atom14", "full", "backbone"],
                   help="coordinate layout (default: the pipeline's default)")
    q.add_argument("--add-hydrogens", action="store_true")
    q.add_argument("--rbf", action="store_true", help="also compute radial-basis features")
    q.add_argument("--json", action="store_true", help="print the summary as JSON")
    q.set_defaults(func=cmd_featurize)

    q = sub.add_parser("convert", help="write a structure as PDB or mmCIF",
                       description="Convert between PDB and mmCIF (either optionally gzip-compressed, "
                                   "chosen by the output's name), or write an entry of a FoldComp file "
                                   "(.fcz) or database (DB:NAME) with all its atoms. Every model is "
                                   "kept; the output appears complete or not at all.")
    q.add_argument("input", metavar="IN")
    q.add_argument("output", metavar="OUT")
    q.add_argument("--first-model", action="store_true",
                   help="convert only the first model of a multi-model PDB file")
    q.set_defaults(func=cmd_convert)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except CliError as exc:
        print(f"kalvane {args.command}: {exc}", file=sys.stderr)
        return 1
    except BrokenPipeError:  # output piped into a program that stopped reading
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (ValueError, OSError) as exc:  # a reader's or the engine's verdict on an input
        print(f"kalvane {args.command}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
