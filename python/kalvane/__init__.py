"""kalvane: fast access to protein structures and molecular-dynamics data."""

from . import _kalvaner
from ._kalvaner import *  # noqa: F401,F403

from . import _native  # entry points beyond _kalvaner's fixed set (placed by its initialiser)
from ._native import structure_format, write_mmcif, write_pdb, write_xtc
from .charges import espaloma_charges, espaloma_features
from .openmm import to_openmm
from .ligands import gaff_types, parameterize_ligand


def _package_version():
    """The version of the package metadata (pyproject.toml).

    An installed package reads it from its distribution's metadata. A package run from a
    build tree (make dev: PYTHONPATH=build/dev/python) has no metadata of its own, and
    another kalvane installed in the same environment must not lend it its version, so
    the metadata counts only when it describes this very folder; otherwise the build's
    _version.py, written from pyproject.toml, answers.
    """
    import pathlib
    from importlib import metadata

    here = pathlib.Path(__file__).parent.resolve()
    try:
        dist = metadata.distribution("kalvane")
        if pathlib.Path(dist.locate_file("kalvane")).resolve() == here:
            return dist.version
    except metadata.PackageNotFoundError:
        pass
    try:
        from ._version import version
    except ImportError:
        raise ImportError(
            f"kalvane at {here} has neither package metadata nor the _version.py of a build; "
            "build it with `make dev` or install it with pip") from None
    return version


__version__ = _package_version()

# The integer alphabet of `aatype` and the atom order of the 37- and 14-slot layouts, read
# from the engine's own tables: residue_types[code] is the residue name of aatype code
# `code`, atom37_names[slot] the atom of a 37-slot column, and atom14_names[code][slot] the
# atom of a 14-slot column for that residue type ("" where the type has no atom there).
_layout = _native.layout_tables()
residue_types: "tuple[str, ...]" = _layout["residue_types"]
atom37_names: "tuple[str, ...]" = _layout["atom37_names"]
atom14_names: "tuple[tuple[str, ...], ...]" = _layout["atom14_names"]
del _layout

__all__ = [name for name in dir(_kalvaner) if not name.startswith("_")] + [
    "espaloma_charges",
    "espaloma_features",
    "structure_format",
    "residue_types",
    "atom37_names",
    "atom14_names",
    "gaff_types",
    "parameterize_ligand",
    "to_openmm",
    "write_mmcif",
    "write_pdb",
    "write_xtc",
]
