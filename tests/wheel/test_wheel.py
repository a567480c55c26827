"""The repaired manylinux wheel (make wheel), installed into a fresh virtual environment that
holds nothing but the wheel and NumPy, as a user installs it.

Run by `make test-wheel` (KALVANE_DIST names the folder of the wheel, default build/dist).
The reference for what the installed package returns is tests/data/default_outputs.json,
the digests of parse_structure's output that the main test suite holds the build to.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = pathlib.Path(os.environ.get("KALVANE_DIST", ROOT / "build" / "dist"))
TIMEOUT = 900


def pyproject_version():
    return re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)


def data_folder():
    env = os.environ.get("KALVANE_TESTDATA")
    if env:
        return pathlib.Path(env)
    sys.path.insert(0, str(ROOT / "tests" / "data"))
    import unpack

    return unpack.unpack(ROOT / "build" / "testdata")


def clean_env():
    """The environment of a user's shell: no build tree on the path, no kalvane settings."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")
            and not k.startswith("KALVANE_")}


@pytest.fixture(scope="module")
def wheel():
    found = sorted(DIST.glob("kalvane-*manylinux*.whl"))
    assert len(found) == 1, f"expected one repaired wheel in {DIST} (make wheel), found {found}"
    return found[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh virtual environment with the wheel installed (pip resolves its dependencies)."""
    root = tmp_path_factory.mktemp("wheel-venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, timeout=TIMEOUT)
    python = root / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel)],
                   check=True, timeout=TIMEOUT, env=clean_env())
    return root


def run(venv, *args, **kwargs):
    """A command of the virtual environment, run from an empty folder so that no source tree
    can shadow the installed package."""
    cwd = kwargs.pop("cwd", None) or venv.parent
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=TIMEOUT,
                          env=kwargs.pop("env", None) or clean_env(), cwd=cwd, **kwargs)


def site_packages(venv):
    out = run(venv, venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])")
    return pathlib.Path(out.stdout.strip())


def test_wheel_is_tagged_manylinux_and_carries_its_libraries(wheel):
    m = re.fullmatch(r"kalvane-(?P<version>[^-]+)-(?P<py>cp\d+)-(?P=py)-(?P<plat>.+)\.whl", wheel.name)
    assert m, wheel.name
    assert m["version"] == pyproject_version()
    assert all(re.fullmatch(r"manylinux_2_\d+_x86_64", p) for p in m["plat"].split(".")), m["plat"]
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        libs = [pathlib.PurePath(n).name for n in names if n.startswith("kalvane.libs/")]
        for lib in ["libhdf5_serial", "libcurl", "libxml2", "libzstd"]:
            assert any(x.startswith(lib + "-") for x in libs), f"{lib} not bundled: {libs}"
        dist_info = f"kalvane-{m['version']}.dist-info"
        metadata = z.read(f"{dist_info}/METADATA").decode()
        assert re.search(r"^License-Expression: Apache-2.0$", metadata, re.M)
        assert re.search(r"^Requires-Dist: numpy", metadata, re.M)
        assert not [line for line in metadata.splitlines()
                    if line.startswith("Requires-Dist:") and "extra ==" not in line and "numpy" not in line]
        for licence_file in ["LICENSE", "NOTICE"]:
            assert f"{dist_info}/licenses/{licence_file}" in names
        assert "kalvane/_version.py" in names
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True,
                           text=True, timeout=TIMEOUT)
    assert shown.returncode == 0, shown.stderr
    assert f'"{m["plat"].split(".")[-1]}"' in " ".join(shown.stdout.split()), shown.stdout


def test_fresh_environment_holds_only_the_wheel_and_numpy(venv):
    out = run(venv, venv / "bin" / "python", "-m", "pip", "list", "--format=json", "--disable-pip-version-check")
    assert out.returncode == 0, out.stderr
    installed = {d["name"].lower() for d in json.loads(out.stdout)}
    assert installed - {"pip", "setuptools", "wheel"} == {"kalvane", "numpy"}


def test_installed_package_reports_its_version(venv):
    version = pyproject_version()
    out = run(venv, venv / "bin" / "kalvane", "--version")
    assert out.returncode == 0 and out.stdout.strip() == f"kalvane {version}", out.stdout + out.stderr
    code = ("import importlib.metadata, kalvane; "
            "print(kalvane.__version__, importlib.metadata.version('kalvane'), kalvane.__file__)")
    out = run(venv, venv / "bin" / "python", "-c", code)
    assert out.returncode == 0, out.stderr
    own, meta, where = out.stdout.split()
    assert own == meta == version
    assert pathlib.Path(where).is_relative_to(site_packages(venv))


def test_installed_package_reads_structures_as_the_tested_build(venv, tmp_path):
    """Every recorded case (seven files, four layouts, model selections) gives the same
    arrays, names and keys, digest for digest, as the build the main suite tests."""
    out_json = tmp_path / "outputs.json"
    out = run(venv, venv / "bin" / "python", ROOT / "tools" / "record_default_outputs.py", data_folder(),
              out_json)
    assert out.returncode == 0, out.stdout + out.stderr
    expected = json.loads((ROOT / "tests" / "data" / "default_outputs.json").read_text())
    got = json.loads(out_json.read_text())
    assert got.keys() == expected.keys()
    for case in expected:
        assert got[case] == expected[case], case


ELF_MAGIC = b"\x7fELF"


def elf_files(folder):
    return [p for p in folder.rglob("*") if p.is_file() and p.read_bytes()[:4] == ELF_MAGIC]


def manylinux_whitelist(tag):
    import auditwheel

    policies = json.loads((pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json").read_text())
    return set(next(p for p in policies if p["name"] == tag)["lib_whitelist"])


def test_every_library_resolves_inside_the_wheel_or_to_the_manylinux_set(venv, wheel):
    tag = re.search(r"(manylinux_2_\d+)_x86_64\.whl$", wheel.name).group(1)
    allowed = manylinux_whitelist(tag)
    site = site_packages(venv)
    bundled = site / "kalvane.libs"
    elves = elf_files(site / "kalvane") + elf_files(bundled)
    assert len(elves) > 10
    outside = []
    for elf in elves:
        out = subprocess.run(["ldd", str(elf)], capture_output=True, text=True, timeout=TIMEOUT, env=clean_env())
        assert out.returncode == 0, out.stderr
        for line in out.stdout.splitlines():
            line = line.strip()
            assert "not found" not in line, f"{elf.name}: {line}"
            m = re.match(r"(\S+) => (\S+)", line)
            if not m:
                continue  # the vDSO and the dynamic loader
            soname, path = m.groups()
            if pathlib.Path(path).resolve().parent == bundled.resolve() or soname in allowed:
                continue
            outside.append(f"{elf.name} -> {soname} ({path})")
    assert not outside, "libraries from the system beyond the manylinux set:\n" + "\n".join(outside)


SMOKE = """
import ctypes, sys, numpy as np, kalvane
for path in sys.argv[2:]:
    try:
        ctypes.CDLL(path)
    except OSError:
        pass
    else:
        raise SystemExit(f"the system copy {path} is still loadable: nothing was hidden")
s = kalvane.parse_structure(sys.argv[1] + "/structures/1aki.cif",
                            kalvane.OutputSpec(coord_format=kalvane.CoordFormat.Atom14))
n = len(s["aatype"])
xyz = s["coordinates"].reshape(n, 14, 3)
print(n, int(s["atom_mask"].sum()), float(np.round(xyz[:, 1].mean(), 3)))
with open("water.xml", "w") as f:
    f.write('<ForceField><AtomTypes><Type name="OW" class="OW" element="O" mass="15.999"/></AtomTypes>'
            '<Residues><Residue name="HOH"><Atom name="O" type="OW" charge="-0.834"/></Residue></Residues>'
            '</ForceField>')
ff = kalvane.load_forcefield("water.xml")
print(ff["residue_templates"][0]["name"])
"""


def system_copy(bundled_name):
    """The system file a bundled library was copied from (auditwheel names the copy
    NAME-<hash>.so.X after the original NAME.so.X, or libldap-2-<hash>.5.so.0 after
    libldap-2.5.so.0)."""
    soname = re.sub(r"-[0-9a-f]{8}(?=\.)", "", bundled_name)
    for folder in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"):
        p = pathlib.Path(folder) / soname
        if p.exists():
            return p.resolve()
    return None


def test_reads_with_the_system_copies_of_the_bundled_libraries_hidden(venv, tmp_path):
    """In a private mount namespace every system copy of a bundled library is covered by an
    empty file, so only the wheel's own copies can load."""
    if os.geteuid() != 0:
        pytest.skip("a private mount namespace needs root")
    site = site_packages(venv)
    bundled = [p.name for p in (site / "kalvane.libs").iterdir()]
    assert all(system_copy(name) for name in bundled), [n for n in bundled if not system_copy(n)]
    copies = {system_copy(name) for name in bundled}
    # Libraries the interpreter and NumPy load by themselves stay: hiding them would test
    # Python, not the wheel.
    baseline = run(venv, venv / "bin" / "python", "-c",
                   "import numpy, importlib.metadata, logging, json, tempfile, ctypes\n"
                   "print(open('/proc/self/maps').read())").stdout
    in_use = {pathlib.Path(line.split()[-1]).resolve() for line in baseline.splitlines()
              if line.split() and line.split()[-1].startswith("/")}
    hidden = sorted(str(p) for p in copies - in_use)
    assert any("libhdf5" in h for h in hidden) and any("libxml2" in h for h in hidden), hidden
    script = tmp_path / "smoke.py"
    script.write_text(SMOKE)
    mounts = "".join(f"mount --bind /dev/null {h} && " for h in hidden)
    out = run(venv, "unshare", "-m", "--propagation", "private", "sh", "-c",
              f'{mounts}exec "$0" "$@"', venv / "bin" / "python", script, data_folder(), *hidden, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.split("\n")
    n, atoms, _ = lines[0].split()
    assert (int(n), int(atoms)) == (129, 1000)  # lysozyme: 129 residues, 1000 atoms in 14 slots
    assert lines[1] == "HOH"


def test_sdist_holds_the_tracked_tree():
    found = sorted(DIST.glob("kalvane-*.tar.gz"))
    assert len(found) == 1, f"expected one source distribution in {DIST} (make sdist), found {found}"
    import tarfile

    version = pyproject_version()
    assert found[0].name == f"kalvane-{version}.tar.gz"
    with tarfile.open(found[0]) as t:
        members = {m.name.split("/", 1)[1] for m in t.getmembers() if m.isfile() and "/" in m.name}
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True, check=True,
                             timeout=TIMEOUT).stdout.split()
    missing = [f for f in tracked if f not in members and f != ".gitignore"]
    assert not missing, missing[:20]
    assert not [m for m in members if m.startswith(("build/", ".venv/"))]
    assert {"LICENSE", "NOTICE", "CHANGELOG.md", "CITATION.cff", "PKG-INFO"} <= members
