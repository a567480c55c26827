"""kalvane: fast access to protein structures and molecular-dynamics data."""

from . import _kalvaner
from ._kalvaner import *  # noqa: F401,F403

from . import _native  # entry points beyond _kalvaner's fixed set (placed by its initialiser)
from ._native import structure_format, write_mmcif, write_pdb, write_xtc
from .charges import espaloma_charges, espaloma_features
from .openmm import to_openmm

__all__ = [name for name in dir(_kalvaner) if not name.startswith("_")] + [
    "espaloma_charges",
    "espaloma_features",
    "structure_format",
    "to_openmm",
    "write_mmcif",
    "write_pdb",
    "write_xtc",
]
__version__ = "0.1.0"
