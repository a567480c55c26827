# Type stubs for the native module. One section per area.
from typing import Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

_F32Array = npt.NDArray[np.float32]
_Coordinates = Union[list[Sequence[float]], npt.NDArray[np.float32]]

# ---------------------------------------------------------------- structural comparison (TM-align)

class _TmAlignResult(TypedDict):
    rotation: _F32Array  # (3, 3); coords2 ≈ rotation @ coords1 + translation
    translation: _F32Array  # (3,)
    tm_score_norm1: float
    tm_score_norm2: float
    n_aligned: int

def tm_align(coords1: _F32Array, coords2: _F32Array) -> _TmAlignResult: ...
def tm_scores_fixed_correspondence(query: _F32Array, candidates: _F32Array) -> _F32Array: ...

# ---------------------------------------------------------------- geometry (RMSD, radius of gyration)

class _KabschRmsdResult(TypedDict):
    rmsd: float
    rotation: list[list[float]]

def radius_of_gyration(coordinates: _Coordinates) -> float: ...
def weighted_radius_of_gyration(coordinates: _Coordinates, weights: Sequence[float]) -> float: ...
def kabsch_rmsd(coords_a: _Coordinates, coords_b: _Coordinates) -> _KabschRmsdResult: ...
def kabsch_rmsd_batch(query: _F32Array, candidates: _F32Array) -> _F32Array: ...
