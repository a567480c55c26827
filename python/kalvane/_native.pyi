# Type stubs of kalvane._native: entry points beyond the fixed set of _kalvaner.
import builtins
import os
from typing import Any, Mapping, Sequence, TypedDict, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

_StrPath = Union[str, os.PathLike[str]]

class _LayoutTables(TypedDict):
    residue_types: tuple[str, ...]
    residue_letters: tuple[str, ...]
    atom37_names: tuple[str, ...]
    atom14_names: tuple[tuple[str, ...], ...]

def structure_format(path: _StrPath) -> str: ...
def layout_tables() -> _LayoutTables: ...
def gaff2_types(
    atomic_numbers: Sequence[int],
    formal_charges: Sequence[int],
    bonds: Sequence[Sequence[int]],
    bond_orders: Sequence[int],
) -> list[str]: ...
def parameterize_gaff2(
    atomic_numbers: Sequence[int],
    formal_charges: Sequence[int],
    bonds: Sequence[Sequence[int]],
    bond_orders: Sequence[int],
    coordinates: ArrayLike,
    charges: Sequence[float],
    parameter_file: _StrPath,
) -> dict[str, Any]: ...
def ligand_charge_features(
    atomic_numbers: Sequence[int],
    formal_charges: Sequence[int],
    bonds: Sequence[Sequence[int]],
    bond_orders: Sequence[int],
) -> Any: ...
def ligand_charges(
    atomic_numbers: Sequence[int],
    formal_charges: Sequence[int],
    bonds: Sequence[Sequence[int]],
    bond_orders: Sequence[int],
) -> Any: ...
def write_pdb(structure: Mapping[str, Any], path: _StrPath) -> None: ...
def write_mmcif(structure: Mapping[str, Any], path: _StrPath) -> None: ...
def write_xtc(
    path: _StrPath,
    coordinates: ArrayLike,
    box: ArrayLike | None = None,
    time: ArrayLike | None = None,
    step: ArrayLike | int | None = None,
    precision: float = 1000,
) -> None: ...
def pack_string_lists(
    rows: list[list[str] | None],
) -> tuple[NDArray[np.int32], NDArray[np.int32], bytes, NDArray[np.bool_] | None] | None: ...

# I/O failures: each is the matching OSError subclass and a ValueError.
class FileNotFoundError(builtins.FileNotFoundError, ValueError): ...
class IsADirectoryError(builtins.IsADirectoryError, ValueError): ...
class NotADirectoryError(builtins.NotADirectoryError, ValueError): ...
class PermissionError(builtins.PermissionError, ValueError): ...
class FileExistsError(builtins.FileExistsError, ValueError): ...
class OSError(builtins.OSError, ValueError): ...
