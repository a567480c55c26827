# Type stubs of kalvane._native: entry points beyond the fixed set of _kalvaner.
import os
from typing import TypedDict, Union

_StrPath = Union[str, os.PathLike[str]]

class _LayoutTables(TypedDict):
    residue_types: tuple[str, ...]
    residue_letters: tuple[str, ...]
    atom37_names: tuple[str, ...]
    atom14_names: tuple[tuple[str, ...], ...]

def structure_format(path: _StrPath) -> str: ...
def layout_tables() -> _LayoutTables: ...
