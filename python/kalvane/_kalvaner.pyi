# Type stubs for the compiled extension module.
from typing import Any, Optional, Sequence, TypedDict, final

import numpy as np
import numpy.typing as npt

# ------------------------------------------------------------------ structure readers

class _AtomDict(TypedDict, total=False):
    num_atoms: int
    coords: npt.NDArray[np.float32]
    coordinates: npt.NDArray[np.float32]
    atom_names: list[str]
    elements: list[str]
    res_names: list[str]
    res_ids: list[int]
    residue_index: list[int]
    chain_ids: list[str]
    b_factors: list[float]
    occupancy: list[float]
    occupancies: list[float]
    is_hetatm: list[bool]
    hetero: list[bool]
    charges: list[float]
    radii: list[float]

def parse_pdb(path: str) -> _AtomDict: ...
def parse_mmcif(path: str) -> _AtomDict: ...
def parse_pqr(path: str) -> _AtomDict: ...

# ------------------------------------------------------------------ atomic system

@final
class AtomicSystem:
    def __init__(
        self,
        coordinates: Sequence[float] | npt.NDArray[Any],
        atom_mask: Sequence[float] | npt.NDArray[Any],
        atom_names: Optional[Sequence[str]] = None,
        elements: Optional[Sequence[str]] = None,
        bonds: Optional[Sequence[Sequence[int]]] = None,
        charges: Optional[Sequence[float]] = None,
        sigmas: Optional[Sequence[float]] = None,
        epsilons: Optional[Sequence[float]] = None,
        radii: Optional[Sequence[float]] = None,
        residue_index: Optional[Sequence[int]] = None,
        chain_index: Optional[Sequence[int]] = None,
    ) -> None: ...
    @property
    def coordinates(self) -> npt.NDArray[np.float32]: ...
    @property
    def atom_mask(self) -> npt.NDArray[np.float32]: ...
    @property
    def atom_names(self) -> list[str]: ...
    @property
    def elements(self) -> list[str]: ...
    @property
    def bonds(self) -> Optional[npt.NDArray[np.int32]]: ...

# ------------------------------------------------------------------ foldcomp

def parse_foldcomp(path: str) -> AtomicSystem: ...

@final
class FoldCompDatabase:
    def __init__(self, path: str) -> None: ...
    def get(self, id: int) -> AtomicSystem: ...
    def get_by_name(self, name: str) -> AtomicSystem: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...

# ------------------------------------------------------------------ alignments and trees

class _FastaDict(TypedDict):
    msa: npt.NDArray[np.int8]
    headers: list[str]
    match_mask: list[bool]

class _NewickDict(TypedDict):
    adjacency: npt.NDArray[np.float32]
    parents: npt.NDArray[np.int32]
    post_order: npt.NDArray[np.int32]
    leaf_names: list[str]
    n_leaves: int

def read_fasta(path: str) -> _FastaDict: ...
def read_newick(path: str) -> _NewickDict: ...

# ------------------------------------------------------------------ placeholders

def run_confind(structure: AtomicSystem, cd_threshold: float = 0.0) -> list[dict[str, Any]]: ...

@final
class PyRotamerLibrary:
    @staticmethod
    def load_pb(path: str) -> PyRotamerLibrary: ...
    def residue_codes(self) -> list[Any]: ...

def search_fragments(
    query: AtomicSystem, db_path: str, n_results: int = 100, n_threads: Optional[int] = None
) -> list[Any]: ...
