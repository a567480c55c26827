# Type stubs of kalvane._native: entry points beyond the fixed set of _kalvaner.
import os
from typing import Any, Mapping

from numpy.typing import ArrayLike

_Path = str | os.PathLike[str]

def structure_format(path: _Path) -> str: ...
def write_pdb(structure: Mapping[str, Any], path: _Path) -> None: ...
def write_mmcif(structure: Mapping[str, Any], path: _Path) -> None: ...
def write_xtc(
    path: _Path,
    coordinates: ArrayLike,
    box: ArrayLike | None = None,
    time: ArrayLike | None = None,
    step: ArrayLike | int | None = None,
    precision: float = 1000,
) -> None: ...
