#!/usr/bin/env python3
"""Train the charge network on tools/charge_data/labels_am1.tsv and write a weight bundle.

    PYTHONPATH=build/dev/python python tools/train_charge_model.py [--epochs N] [--out PATH]

The shipped bundle's command line is the first line of model_report.txt (seed 0).
    python tools/gen_espaloma_weights.py PATH      # compile the bundle into the module

Needs torch (tools/requirements-tools.txt; CPU is enough) and the built
module for the feature helper, so that training sees exactly the features
users get from kalvane.espaloma_features.

Architecture (the layout the module's bundle format fixes): h = tanh(X W_in^T + b_in)
on the 116 atom features, four GraphSAGE layers h = ReLU(h W_self^T + b +
mean_neighbours(h) W_neigh^T) of width 128, a linear read-out to
electronegativity e and hardness s per atom, and the closed-form charge
equilibration q_i = -e_i/s_i + (Q + sum e/s) / (s_i sum 1/s) per molecule. The
loss is the mean squared error of q against the AM1-BCC labels over atoms, or with
--mol-power over molecules (each molecule once). --soup averages the weights of bundles
fine-tuned from one starting bundle instead of training.

Only labels_am1.tsv is read (its first line names the AM1 protocols of
tools/charge_labels.py, and each label names its protocol; labels of any other
protocol are refused).

Split: a molecule is held out when the first byte of sha1(id) is below 26
(about 10 %); held-out molecules, and the other protonation form of each, are
never trained on. The script prints and
writes (tools/charge_data/model_report.txt) the held-out RMSE overall and per
element and the worst held-out molecules, against the single-point labels and,
for the held-out molecules of reference_bcc.tsv, against antechamber -c bcc run
with its defaults (AM1 geometry optimisation included), per element and per net
charge (anions, neutral, cations, zwitterions).
"""

import argparse
import hashlib
import pathlib
import struct
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from charge_labels import (LABELS, LABELS_HEADER, DATA, PROTOCOL, PROTOCOLS, REFERENCE,  # noqa: E402
                           charge_class, forms_of, held_out, mol_from_label_smiles, trainable)

H, F, L = 128, 116, 4
TEST_FILE = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "data" / "espaloma_heldout.tsv"


def load_dataset(path=LABELS, limit=0):
    import kalvane
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")
    data = []
    text = pathlib.Path(path).read_text()
    if not text.startswith(LABELS_HEADER):
        sys.exit(f"{path}: not labelled with the AM1 protocols of tools/charge_labels.py")
    lines = [line for line in text.splitlines() if line and not line.startswith("#")]
    for k, line in enumerate(lines[:limit] if limit else lines):
        ident, smi, q, charges, protocol = line.split("\t")
        if protocol not in PROTOCOLS:
            sys.exit(f"{path}: {ident} was labelled with an unknown protocol {protocol!r}")
        mol = mol_from_label_smiles(smi)
        x, s, r, _, _, _ = kalvane.espaloma_features(mol)
        y = np.array(charges.split(), np.float32)
        if len(y) != len(x):
            continue
        data.append({"line": k, "id": ident, "x": x, "s": s, "r": r, "q": float(q), "y": y,
                     "z": np.array([a.GetAtomicNum() for a in mol.GetAtoms()]), "smiles": smi})
    return data


def batch(mols):
    import torch
    xs, ss, rs, seg, ys, qs = [], [], [], [], [], []
    off = 0
    for g, m in enumerate(mols):
        xs.append(m["x"])
        ss.append(m["s"] + off)
        rs.append(m["r"] + off)
        seg.append(np.full(len(m["x"]), g))
        ys.append(m["y"])
        qs.append(m["q"])
        off += len(m["x"])
    t = lambda a, dt: torch.as_tensor(np.concatenate(a), dtype=dt)  # noqa: E731
    return (t(xs, torch.float32), t(ss, torch.long), t(rs, torch.long), t(seg, torch.long),
            torch.tensor(qs, dtype=torch.float32), t(ys, torch.float32))


def make_model(seed, mean, scale):
    """The network; inputs are standardised by (x - mean) / scale inside the first
    layer, which folds exactly into w_in and b_in when the bundle is written."""
    import torch
    torch.manual_seed(seed)
    mean_t = torch.as_tensor(mean, dtype=torch.float32)
    scale_t = torch.as_tensor(scale, dtype=torch.float32)

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.f_in = torch.nn.Linear(F, H)
            self.self_ = torch.nn.ModuleList([torch.nn.Linear(H, H) for _ in range(L)])
            self.neigh = torch.nn.ModuleList([torch.nn.Linear(H, H, bias=False) for _ in range(L)])
            self.out = torch.nn.Linear(H, 2)
            with torch.no_grad():
                self.out.weight.mul_(0.1)
                self.out.bias.copy_(torch.tensor([0.0, 1.0]))  # hardness starts well above zero

        def forward(self, x, s, r, seg, q_tot):
            n = x.shape[0]
            h = torch.tanh(self.f_in((x - mean_t) / scale_t))
            deg = torch.zeros(n).index_add_(0, r, torch.ones(len(r))).clamp(min=1).unsqueeze(1)
            for ws, wn in zip(self.self_, self.neigh):
                agg = torch.zeros_like(h).index_add_(0, r, h[s]) / deg
                h = torch.relu(ws(h) + wn(agg))
            out = self.out(h)
            e, hard = out[:, 0], out[:, 1]
            inv = 1.0 / hard
            g = int(seg.max()) + 1 if n else 0
            a = torch.zeros(g).index_add_(0, seg, inv)
            b = torch.zeros(g).index_add_(0, seg, e * inv)
            return (q_tot[seg] + b[seg]) * inv / a[seg] - inv * e

        def bundle(self):
            w = self.f_in.weight.detach() / scale_t
            b = self.f_in.bias.detach() - w @ mean_t
            vals = [w, b]
            for ws, wn in zip(self.self_, self.neigh):
                vals += [ws.weight, ws.bias, wn.weight]
            vals += [self.out.weight, self.out.bias]
            flat = np.concatenate([v.detach().numpy().astype("<f4").ravel() for v in vals])
            assert flat.size == 146818
            return b"EXPA" + struct.pack("<II", 1, L) + flat.tobytes()

    return Net()


def evaluate(model, mols):
    import torch
    with torch.no_grad():
        x, s, r, seg, q, y = batch(mols)
        pred = model(x, s, r, seg, q).numpy()
    return pred, y.numpy()


def molecule_rmse(pred, y, seg):
    """Per-molecule RMSE of numpy charges (molecules numbered by seg)."""
    n = int(seg.max()) + 1 if len(seg) else 0
    cnt = np.bincount(seg, minlength=n)
    return np.sqrt(np.bincount(seg, (pred - y) ** 2, minlength=n) / np.maximum(cnt, 1))


def validation_text(pred, y, seg):
    mol = molecule_rmse(pred, y, seg)
    return (f"RMSE {np.sqrt(np.mean((pred - y) ** 2)):.5f} e, per-molecule RMSE mean {mol.mean():.4f} e, "
            f"largest {mol.max():.4f} e, {int((mol > 0.08).sum())} above 0.08 e")


def generated_text(pred, y, seg, val, share):
    """The validation figures split into the drawn molecules and the generated share."""
    gen = np.array([m["id"].startswith("gen:") for m in val])
    atom = gen[seg]
    out = []
    for name, sel, sel_atoms in (("drawn", ~gen, ~atom), (f"generated (share {share:g})", gen, atom)):
        if sel.any():
            keep = np.flatnonzero(sel)
            sub_seg = np.searchsorted(keep, seg[sel_atoms])
            out.append(f"  of them {name}: {len(keep)} molecules, "
                       f"{validation_text(pred[sel_atoms], y[sel_atoms], sub_seg)}")
    return "\n".join(out) + "\n"


def loss_fn(pred, y, seg, n_mol, mol_power=0.0, atom_mix=0.0):
    """The training loss. mol_power 0: mean squared error over atoms (large molecules count
    more). Otherwise every molecule counts once: the mean of per-molecule MSEs, each weighted
    by (its MSE / the batch mean) ** ((mol_power - 2) / 2) (weights held constant in the
    gradient), so mol_power 2 averages molecules equally and 4 pushes on the worst ones at the
    scale of an MSE. atom_mix blends in that share of the plain atom MSE."""
    import torch
    se = (pred - y) ** 2
    atom = torch.mean(se)
    if not mol_power:
        return atom
    cnt = torch.zeros(n_mol).index_add_(0, seg, torch.ones(len(seg)))
    mse = torch.zeros(n_mol).index_add_(0, seg, se) / cnt.clamp(min=1)
    w = (mse / mse.mean().clamp(min=1e-12)).detach() ** ((mol_power - 2) / 2) if mol_power != 2 else 1.0
    mol = torch.mean(w * mse)
    return atom_mix * atom + (1 - atom_mix) * mol


def report(bundle_path, test):
    """Held-out errors of the written bundle as the module computes them."""
    import os
    from kalvane import _kalvaner
    os.environ["KALVANE_ESPALOMA_WEIGHTS"] = str(bundle_path)
    x, s, r, seg, q, y = batch(test)
    pred = _kalvaner.assign_espaloma_charges(x.numpy(), s.numpy(), r.numpy(), seg.numpy(), len(test), q.numpy())
    y = y.numpy()
    z = np.concatenate([m["z"] for m in test])
    err = pred - y
    lines = [f"held-out molecules {len(test)}, atoms {len(y)}",
             f"RMSE all atoms {np.sqrt(np.mean(err ** 2)):.4f} e, MAE {np.mean(np.abs(err)):.4f} e"]
    from rdkit import Chem
    table = Chem.GetPeriodicTable()
    for el in sorted(set(z)):
        sel = z == el
        lines.append(f"  {table.GetElementSymbol(int(el)):2s} atoms {sel.sum():6d}  RMSE {np.sqrt(np.mean(err[sel] ** 2)):.4f} e")
    per_mol, off = [], 0
    for m in test:
        n = len(m["y"])
        per_mol.append((float(np.sqrt(np.mean(err[off:off + n] ** 2))), m["id"], m["smiles"]))
        off += n
    per_mol.sort(reverse=True)
    lines.append("worst held-out molecules (RMSE e, id):")
    lines += [f"  {v:.4f} {i}" for v, i, _ in per_mol[:10]]
    return "\n".join(lines), pred


def model_from_bundle(seed, bundle):
    """A model holding the weights of a bundle (first layer folded: inputs unstandardised)."""
    import torch
    model = make_model(seed, np.zeros(F, np.float32), np.ones(F, np.float32))
    vals = np.frombuffer(bundle[12:], "<f4").copy()
    with torch.no_grad():
        off = 0
        for p in [model.f_in.weight, model.f_in.bias] + [t for ws, wn in zip(model.self_, model.neigh)
                                                         for t in (ws.weight, ws.bias, wn.weight)] + \
                 [model.out.weight, model.out.bias]:
            p.copy_(torch.as_tensor(vals[off:off + p.numel()].reshape(p.shape)))
            off += p.numel()
    return model


def reference_report(bundle_path, path=REFERENCE, init=""):
    """Errors of the bundle (and of the single-point labels) against default antechamber -c bcc."""
    import os
    import kalvane
    from rdkit import Chem
    if not pathlib.Path(path).exists():
        return "no reference_bcc.tsv: run tools/charge_labels.py reference"
    os.environ["KALVANE_ESPALOMA_WEIGHTS"] = str(bundle_path)
    rows = []
    for line in pathlib.Path(path).read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        ident, smi, q, full, single, *protocol = line.split("\t")
        if held_out(ident):
            rows.append((ident, smi, int(q), np.array(full.split(), float), np.array(single.split(), float),
                         (protocol or ["am1-sp"])[0]))
    mols = [mol_from_label_smiles(r[1]) for r in rows]
    pred = kalvane.espaloma_charges(mols)
    table = Chem.GetPeriodicTable()
    names = {"anion": "net -1", "neutral": "neutral", "sp": "neutral", "cation": "net +1",
             "zwitterion": "zwitterion"}
    err, lab, els, cls, per_mol, sums = [], [], [], [], [], []
    for (ident, smi, q, full, single, protocol), mol, p in zip(rows, mols, pred):
        err.append(p - full)
        # the labels' own distance to the default, for the protocol labelled with now
        lab.append(single - full if protocol == PROTOCOL else np.full(len(full), np.nan))
        els += [a.GetSymbol() for a in mol.GetAtoms()]
        c = names[charge_class(smi, q)]
        cls += [c] * len(full)
        per_mol.append((float(np.sqrt(np.mean((p - full) ** 2))),
                        float(np.sqrt(np.mean((single - full) ** 2))), ident, c, Chem.MolToSmiles(Chem.RemoveHs(mol))))
        sums.append(abs(float(p.sum(dtype=np.float64)) - q))
    err, lab, els, cls = np.concatenate(err), np.concatenate(lab), np.array(els), np.array(cls)
    rms = lambda v: float(np.sqrt(np.nanmean(v ** 2))) if np.isfinite(v).any() else float("nan")  # noqa: E731
    n_lab = sum(1 for r in rows if r[5] == PROTOCOL)
    lines = [f"against default antechamber -c bcc (AM1 optimisation included) on {len(rows)} held-out "
             f"molecules, {len(err)} atoms (model / labels made with {PROTOCOL}, {n_lab} molecules):",
             f"RMSE all atoms {rms(err):.4f} e / {rms(lab):.4f} e; largest molecule-sum error {max(sums):.1e} e"]
    for el in sorted(set(els), key=lambda e: table.GetAtomicNumber(e)):
        sel = els == el
        lines.append(f"  {el:2s} atoms {sel.sum():5d}  RMSE {rms(err[sel]):.4f} e / {rms(lab[sel]):.4f} e")
    for c in ("net -1", "neutral", "net +1", "zwitterion"):
        sel = cls == c
        n = sum(1 for m in per_mol if m[3] == c)
        if sel.any():
            lines.append(f"  {c:10s} molecules {n:3d}  RMSE {rms(err[sel]):.4f} e / {rms(lab[sel]):.4f} e")
    if init:
        # molecules whose listed form was among the training molecules of the starting bundle
        # (its training split was sha1(id) of the listed form alone)
        clean = np.concatenate([np.full(len(r[3]), not (r[0].startswith("ph7:") and not held_out(r[0][4:])))
                                for r in rows])
        lines.append(f"  molecules none of whose forms the starting bundle was trained on: "
                     f"{sum(1 for r in rows if not (r[0].startswith('ph7:') and not held_out(r[0][4:])))}, "
                     f"RMSE {rms(err[clean]):.4f} e")
    per_mol.sort(reverse=True)
    above = sum(1 for m in per_mol if m[0] > 0.08)
    lines.append(f"molecules above 0.08 e: {above}; worst (model RMSE e / label RMSE e, id, class, SMILES):")
    lines += [f"  {a:.4f} / {b:.4f} {i} ({c}) {smi}" for a, b, i, c, smi in per_mol[:12]]
    return "\n".join(lines)


def validation_split(train, seed, n_val=0):
    """(train, validation): a random tenth of `train` (or n_val molecules), fixed by the seed."""
    pick = np.random.default_rng(1000 + seed).permutation(len(train))
    n_val = min(len(train), max(1, n_val or len(train) // 10))
    return train, [train[i] for i in sorted(pick[:n_val])]


def generated_validation(ident, share):
    """True for the generated molecules (gen:) that validate rather than train: a share of them
    fixed by the id alone (sha1 of "validation:" + id), so molecules generated later join it in
    the same proportion and the earlier ones never move."""
    if not share or not ident.startswith("gen:"):
        return False
    return hashlib.sha1(f"validation:{ident}".encode()).digest()[0] < round(256 * share)


def split_fit_validation(train, seed, outside=0, lines=0, generated_share=0.0):
    """(fit, validation) molecules of `train` (dicts with "id" and "line").

    The validation molecules are a tenth of the molecules on the first `lines` label lines
    (all lines if 0), drawn, when `outside` is set, only among those a run on the first
    `outside` lines (same seed) kept out of its fit; so runs on more labels, or fine-tuned
    from that run's bundle, are compared on the same molecules none of them fitted. With
    `generated_share`, that share of the generated molecules (generated_validation) on any
    line joins them, after the draw above (which it leaves as it was). Neither form (listed
    and pH 7) of a validation molecule is fitted.
    """
    pool = [m for m in train if m["line"] < lines] if lines else train
    seen_before = set()
    if outside:
        old, old_val = validation_split([m for m in pool if m["line"] < outside], seed)
        seen_before = {m["id"] for m in old} - {m["id"] for m in old_val}
    _, val = validation_split([m for m in pool if m["id"] not in seen_before], seed, len(pool) // 10)
    drawn = {m["id"] for m in val}
    val += [m for m in train if m["id"] not in drawn and generated_validation(m["id"], generated_share)]
    val_ids = {m["id"] for m in val}
    fit = [m for m in train if not any(f in val_ids for f in forms_of(m["id"]))]
    return fit, val


def average_bundles(bundles):
    """The bundle whose every weight is the mean of that weight over `bundles` (same layout)."""
    if not bundles or any(len(b) != len(bundles[0]) or b[:12] != bundles[0][:12] for b in bundles):
        raise ValueError("bundles of one layout are needed")
    flat = np.mean([np.frombuffer(b[12:], "<f4").astype(np.float64) for b in bundles], axis=0)
    return bundles[0][:12] + flat.astype("<f4").tobytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--epochs", type=int, default=300)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--weight-decay", type=float, default=1e-4)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=0, help="stop after this long (0 = no limit)")
    ap.add_argument("--out", default=str(DATA / "charge_model.expa"))
    ap.add_argument("--report", default=str(DATA / "model_report.txt"))
    ap.add_argument("--labels-limit", type=int, default=0,
                    help="use only the first N label lines (0 = all)")
    ap.add_argument("--test-file", default=str(TEST_FILE),
                    help="where to store labels of held-out molecules for the test suite")
    ap.add_argument("--test-count", type=int, default=60)
    ap.add_argument("--init", default="",
                    help="start from the weights of this bundle instead of random ones (fine-tuning)")
    ap.add_argument("--shuffle-seed", type=int, default=None,
                    help="seed of the batch order alone (default: --seed); the validation split stays that of --seed")
    ap.add_argument("--mol-power", type=float, default=0.0,
                    help="0: atom MSE loss; p > 0: per-molecule MSEs averaged, weighted by "
                         "(MSE / batch mean) ** ((p - 2) / 2) (2: every molecule equal; 4: the worst count more)")
    ap.add_argument("--atom-mix", type=float, default=0.0,
                    help="share of the plain atom MSE blended into a per-molecule loss")
    ap.add_argument("--validation-lines", type=int, default=0, metavar="N",
                    help="draw the validation molecules as a run with --labels-limit N would (so runs on more "
                         "labels are compared on the same molecules); the labels after line N all go to training")
    ap.add_argument("--soup", nargs="+", default=[], metavar="BUNDLE",
                    help="no training: average these bundles (fine-tuned from one starting bundle) weight by "
                         "weight, report the validation figures of each and of the average, write the average")
    ap.add_argument("--validation-outside", type=int, default=0, metavar="N",
                    help="draw the validation molecules only among those that a bundle trained by this script "
                         "(same seed) on the first N label lines did not train on, so that a run fine-tuned from "
                         "that bundle and a run from random weights are compared on molecules neither has seen")
    ap.add_argument("--validation-generated-share", type=float, default=0.0, metavar="F",
                    help="also validate on this share of the generated molecules (gen:), chosen by a hash of "
                         "the id, so a share fixed once keeps its molecules as more are generated")
    args = ap.parse_args()
    import torch
    torch.set_num_threads(args.threads)

    data = load_dataset(limit=args.labels_limit)
    train = [m for m in data if trainable(m["id"])]
    test = [m for m in data if held_out(m["id"])]
    print(f"{len(data)} labelled molecules: {len(train)} train, {len(test)} held out", flush=True)
    allx = np.concatenate([m["x"] for m in train])
    mean = allx.mean(0)
    scale = allx.std(0)
    scale[scale < 1e-3] = 1.0  # constant columns (elements never seen) pass through
    model = make_model(args.seed, mean, scale) if not args.init else \
        model_from_bundle(args.seed, pathlib.Path(args.init).read_bytes())
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=args.weight_decay)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=args.epochs, eta_min=args.lr * 0.03)
    best, best_bundle, t0 = float("inf"), None, time.time()
    # choose the bundle on a random tenth of the training molecules, never on the held-out set
    fit, val = split_fit_validation(train, args.seed, args.validation_outside, args.validation_lines,
                                    args.validation_generated_share)
    val_seg = np.concatenate([np.full(len(m["y"]), g) for g, m in enumerate(val)])
    soup_lines = []
    if args.soup:
        members = [pathlib.Path(b).read_bytes() for b in args.soup]
        for path, b in zip(args.soup, members):
            pred, y = evaluate(model_from_bundle(args.seed, b), val)
            note = pathlib.Path(path).with_suffix(".txt")
            cmd = note.read_text().splitlines()[0] if note.exists() else "(command not recorded)"
            soup_lines.append(f"  {pathlib.Path(path).name}: validation {validation_text(pred, y, val_seg)}\n"
                              f"    {cmd}")
        best_bundle = average_bundles(members)
        model = model_from_bundle(args.seed, best_bundle)
        pred, y = evaluate(model, val)
        best, epoch = float(np.sqrt(np.mean((pred - y) ** 2))), -1
        print("\n".join(soup_lines), flush=True)
    if args.epochs == 0 and not args.soup:
        if not args.init:
            sys.exit("--epochs 0 evaluates the bundle named by --init; none was given")
        # no training: the starting bundle is measured (and written) as it is
        best_bundle, epoch = pathlib.Path(args.init).read_bytes(), -1
    shuffle = np.random.default_rng(args.seed if args.shuffle_seed is None else args.shuffle_seed)
    for epoch in range(0 if args.soup else args.epochs):
        order = shuffle.permutation(len(fit))
        model.train()
        for i in range(0, len(order), args.batch):
            mols = [fit[j] for j in order[i:i + args.batch]]
            x, s, r, seg, q, y = batch(mols)
            loss = loss_fn(model(x, s, r, seg, q), y, seg, len(mols), args.mol_power, args.atom_mix)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
        sched.step()
        pred, y = evaluate(model, val)
        v = float(np.sqrt(np.mean((pred - y) ** 2)))
        if np.isfinite(v) and v < best:
            best, best_bundle = v, model.bundle()
        if epoch % 10 == 0 or epoch == args.epochs - 1 or args.epochs <= 30:
            print(f"epoch {epoch} validation {validation_text(pred, y, val_seg)} (best {best:.4f}) "
                  f"{time.time() - t0:.0f} s", flush=True)
        if args.minutes and time.time() - t0 > 60 * args.minutes:
            print("time limit reached", flush=True)
            break
    # reload the best bundle (folded first layer, so no standardisation) for the held-out report
    model = model_from_bundle(args.seed, best_bundle)
    pathlib.Path(args.out).write_bytes(best_bundle)
    torch_pred, _ = evaluate(model, test)
    text, module_pred = report(args.out, test)
    print(f"torch and module charges differ by at most {np.max(np.abs(torch_pred - module_pred)):.2e} e")
    argv = [a for i, a in enumerate(sys.argv[1:]) if not a.startswith(("--out", "--report"))
            and not (i and sys.argv[i] in ("--out", "--report"))]
    val_pred, val_y = evaluate(model, val)
    worst = sorted(zip(molecule_rmse(val_pred, val_y, val_seg), (m["id"] for m in val)), reverse=True)[:6]
    print("worst validation molecules: " + ", ".join(f"{i} {v:.3f}" for v, i in worst), flush=True)
    head = [line.split("\n    ")[1] for line in soup_lines] + [' '.join(['tools/train_charge_model.py'] + argv)]
    text = ("\n".join(head) + "\n"
            + (f"weights of {len(args.soup)} bundles averaged uniformly (the runs above):\n"
               + "\n".join(soup_lines) + "\n" if args.soup else "")
            + (f"trained on {len(fit)} molecules, " if not args.soup and args.epochs else "")
            + ("not trained: the starting bundle as it is, " if not args.soup and not args.epochs else "")
            + f"validation {len(val)} molecules: {validation_text(val_pred, val_y, val_seg)}"
            + (f", epochs {epoch + 1}, seed {args.seed}"
               + (f", shuffle seed {args.shuffle_seed}" if args.shuffle_seed is not None else "")
               + (f", loss per molecule (power {args.mol_power:g}, atom share {args.atom_mix:g})"
                  if args.mol_power else ", loss atom MSE") if not args.soup and args.epochs else "") + "\n"
            + (f"validation molecules drawn among those the bundle trained on the first "
               f"{args.validation_outside} label lines never saw\n" if args.validation_outside else "")
            + (generated_text(val_pred, val_y, val_seg, val, args.validation_generated_share)
               if args.validation_generated_share else "")
            + (f"started from the weights of {pathlib.Path(args.init).name}\n" if args.init else "")
            + "against the held-out labels (labels_am1.tsv):\n" + text + "\n"
            # a starting bundle named by --validation-outside followed this split: no held-out form was trained on
            + reference_report(args.out, init="" if args.validation_outside else args.init))
    pathlib.Path(args.report).write_text(text + "\n")
    print(text)
    print(f"wrote {args.out}")
    if args.test_count:
        write_test_file(pathlib.Path(args.test_file), args.test_count)
        write_reference_test_file(pathlib.Path(args.test_file).with_name("espaloma_reference_bcc.tsv"))


def write_test_file(path, count):
    """Copies the label lines of the first `count` held-out molecules (file order)."""
    lines = ["\t".join(line.split("\t")[:4]) for line in LABELS.read_text().splitlines()
             if line and not line.startswith("#") and held_out(line.split("\t", 1)[0])][:count]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("# Held-out AM1-BCC labels (antechamber -c bcc, AM1 in sqm checked) copied from "
                    "tools/charge_data/labels_am1.tsv by tools/train_charge_model.py; never trained on.\n"
                    "# id\tsmiles (explicit hydrogens, charge order)\ttotal charge\tcharges\n"
                    + "\n".join(lines) + "\n")
    print(f"wrote {len(lines)} held-out molecules to {path}")


def write_reference_test_file(path):
    """Copies the default antechamber -c bcc charges of the held-out reference molecules."""
    if not REFERENCE.exists():
        return
    lines = []
    for line in REFERENCE.read_text().splitlines():
        if line and not line.startswith("#") and held_out(line.split("\t", 1)[0]):
            lines.append("\t".join(line.split("\t")[:4]))
    path.write_text("# Default antechamber -c bcc charges (AM1 geometry optimisation included) of held-out "
                    "molecules, copied from tools/charge_data/reference_bcc.tsv by tools/train_charge_model.py; "
                    "never trained on.\n"
                    "# id\tsmiles (explicit hydrogens, charge order)\ttotal charge\tcharges\n"
                    + "\n".join(lines) + "\n")
    print(f"wrote {len(lines)} reference molecules to {path}")


if __name__ == "__main__":
    main()
