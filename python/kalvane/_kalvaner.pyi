# Type stubs for the compiled extension module.
from types import TracebackType
from typing import Any, Dict, Iterator, List, Optional, Sequence, Type, TypedDict, Union, final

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

# ------------------------------------------------------------------ MinHash similarity

def jaccard_distance_matrix(
    parquet_path: str,
    accessions_path: Optional[str] = None,
    metric: str = "jaccard",
) -> dict[str, Any]:
    """{'matrix': float32 (n, n), 'accessions': list[str], 'metric': str}"""
    ...

# ------------------------------------------------------------------ structure pipeline

@final
class CoordFormat:
    Atom37: CoordFormat
    Atom14: CoordFormat
    Full: CoordFormat
    BackboneOnly: CoordFormat
    def __int__(self) -> int: ...

@final
class ErrorMode:
    Warn: ErrorMode
    Skip: ErrorMode
    Fail: ErrorMode
    def __int__(self) -> int: ...

@final
class MissingResidueMode:
    SkipWarn: MissingResidueMode
    Fail: MissingResidueMode
    GaffFallback: MissingResidueMode
    ClosestMatch: MissingResidueMode
    def __int__(self) -> int: ...

@final
class HydrogenSource:
    ForceFieldFirst: HydrogenSource
    FragmentLibrary: HydrogenSource
    ForceFieldOnly: HydrogenSource
    def __int__(self) -> int: ...

@final
class UnitSystem:
    Amber: UnitSystem
    Gromacs: UnitSystem
    OpenMM: UnitSystem
    def __int__(self) -> int: ...

@final
class OutputSpec:
    def __init__(
        self,
        coord_format: CoordFormat = ...,
        output_format_target: str = ...,
        models: Optional[Sequence[int]] = None,
        chains: Optional[Sequence[str]] = None,
        remove_hetatm: bool = False,
        include_hetatm: bool = False,
        remove_solvent: bool = True,
        residue_range: Optional[tuple[int, int]] = None,
        add_hydrogens: bool = False,
        hydrogen_source: HydrogenSource = ...,
        relax_hydrogens: bool = False,
        relax_max_iterations: Optional[int] = None,
        infer_bonds: bool = False,
        compute_rbf: bool = False,
        rbf_num_neighbors: int = 30,
        compute_electrostatics: bool = False,
        electrostatics_noise: Optional[float] = None,
        compute_vdw: bool = False,
        parameterize_md: bool = False,
        force_field: Optional[Union[str, Sequence[str]]] = None,
        auto_terminal_caps: bool = True,
        missing_residue_mode: MissingResidueMode = ...,
        ph: Optional[float] = ...,
        include_b_factors: bool = False,
        include_occupancy: bool = False,
        error_mode: ErrorMode = ...,
        enable_caching: bool = False,
        unit_system: UnitSystem = ...,
    ) -> None: ...
    coord_format: CoordFormat
    output_format_target: str
    include_hetatm: bool
    remove_solvent: bool
    add_hydrogens: bool
    relax_hydrogens: bool
    infer_bonds: bool
    compute_rbf: bool
    rbf_num_neighbors: int
    compute_electrostatics: bool
    compute_vdw: bool
    parameterize_md: bool
    auto_terminal_caps: bool
    ph: Optional[float]
    enable_caching: bool
    unit_system: UnitSystem

def parse_structure(path: str, spec: Optional[OutputSpec] = None) -> dict[str, Any]: ...
def project_to_mpnn_batch(
    path: str,
    num_neighbors: int = 30,
    noise_std: Optional[float] = None,
    noise_seed: int = 0,
    compute_physics: bool = False,
) -> dict[str, Any]: ...

# ---------------------------------------------------------------- trajectories

def parse_xtc(path: str) -> Dict[str, Any]: ...
def parse_dcd(path: str) -> Dict[str, Any]: ...
def parse_trr(path: str) -> Dict[str, Any]: ...
def parse_mdc(path: str) -> Dict[str, Any]: ...
def read_xtc_lazy(path: str, stride: int = 1, atom_indices: Optional[Sequence[int]] = None) -> Dict[str, Any]: ...
def read_xtc_parallel(path: str, stride: int = 1, atom_indices: Optional[Sequence[int]] = None) -> Dict[str, Any]: ...
def frame_count(path: str) -> int: ...
def n_atoms(path: str) -> int: ...
def read_xtc_ca_distogram(path: str, atom_indices: Sequence[int], stride: int = 1) -> npt.NDArray[np.float32]: ...
def parse_mdtraj_h5_metadata(path: str) -> Dict[str, Any]: ...
def parse_mdtraj_h5_frame(path: str, frame_idx: int) -> Dict[str, Any]: ...
def parse_mdcath_metadata(path: str) -> Dict[str, Any]: ...
def get_mdcath_replicas(path: str, domain_id: str, temperature: str) -> List[str]: ...
def parse_mdcath_frame(path: str, domain_id: str, temperature: str, replica: str, frame_idx: int) -> Dict[str, Any]: ...

@final
class PyTrajectoryIterator:
    def __init__(self, path: str, chunk_size: int) -> None: ...
    def __iter__(self) -> Iterator[Dict[str, npt.NDArray[np.float32]]]: ...
    def __next__(self) -> Dict[str, npt.NDArray[np.float32]]: ...

@final
class PyDcdWriter:
    def __init__(self, path: str, n_atoms: int, delta: float, has_unit_cell: bool) -> None: ...
    def write_frame(self, coords: npt.NDArray[np.float32], unit_cell: Optional[Sequence[float]] = None) -> None: ...
    def finalize(self) -> None: ...
    def __enter__(self) -> "PyDcdWriter": ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> None: ...

# ---------------------------------------------------------------- remote fetching

def fetch_rcsb(id: str, output_dir: str = ".cache", format_type: str = "cif") -> str: ...
def fetch_md_cath(id: str, output_dir: str = ".cache") -> str: ...
def fetch_afdb(id: str, output_dir: str = ".cache", version: int = 4) -> str: ...
def fetch_foldcomp_database(db_name: str, output_dir: str = ".cache", download_chunks: int = 1) -> str: ...

# ---------------------------------------------------------------- physics and small molecules

def compute_bicubic_params(grid: Sequence[Sequence[float]]) -> List[List[List[float]]]: ...
def assign_gaff_atom_types(
    coordinates: Sequence[Sequence[float]] | npt.NDArray[np.float32], elements: Sequence[str]
) -> List[Optional[str]]: ...
def parameterize_molecule(
    coordinates: Sequence[Sequence[float]] | npt.NDArray[np.float32], elements: Sequence[str], bond_tolerance: float = 1.3
) -> Dict[str, Any]: ...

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

# ---------------------------------------------------------------- force fields and chemistry lookups

def load_forcefield(path: Union[str, Sequence[str]]) -> Dict[str, Any]: ...
def assign_masses(atom_names: Sequence[str]) -> List[float]: ...
def assign_mbondi2_radii(atom_names: Sequence[str], bonds: Sequence[Sequence[int]]) -> List[float]: ...
def assign_obc2_scaling_factors(atom_names: Sequence[str]) -> List[float]: ...
def get_water_model(name: str, rigid: bool) -> Dict[str, Any]: ...

# ---------------------------------------------------------------- partial charges

def assign_espaloma_charges(
    features: npt.NDArray[np.float32],
    senders: Sequence[int] | npt.NDArray[np.integer[Any]],
    receivers: Sequence[int] | npt.NDArray[np.integer[Any]],
    segment_ids: Sequence[int] | npt.NDArray[np.integer[Any]],
    num_graphs: int,
    total_charges: Sequence[float] | npt.NDArray[np.floating[Any]],
) -> npt.NDArray[np.float32]: ...
