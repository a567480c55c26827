# Type stubs for the compiled extension module.
from types import TracebackType
from typing import Any, ClassVar, Dict, Literal, Self, Iterator, List, Optional, Sequence, Type, TypedDict, Union, final, overload

import os

import numpy as np
import numpy.typing as npt

# A file-system path: str or os.PathLike (pathlib.Path, ...); gzip-compressed
# structure and FASTA files are read transparently.
_StrPath = Union[str, os.PathLike[str]]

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
    alt_locs: list[str]
    insertion_codes: list[str]
    model_ids: list[int]
    auth_chain_ids: list[str]
    auth_residue_ids: list[int]

def parse_pdb(path: _StrPath) -> _AtomDict: ...
def parse_mmcif(path: _StrPath) -> _AtomDict: ...
def parse_pqr(path: _StrPath) -> _AtomDict: ...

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

class _FoldCompAtomDict(_AtomDict, total=False):
    sequence: str

@overload
def parse_foldcomp(path: _StrPath, full_atoms: Literal[False] = False) -> AtomicSystem: ...
@overload
def parse_foldcomp(path: _StrPath, full_atoms: Literal[True]) -> _FoldCompAtomDict: ...
@overload
def parse_foldcomp(path: _StrPath, full_atoms: bool) -> Union[AtomicSystem, _FoldCompAtomDict]: ...

@final
class FoldCompDatabase:
    def __init__(self, path: _StrPath) -> None: ...
    @overload
    def get(self, id: int, full_atoms: Literal[False] = False) -> AtomicSystem: ...
    @overload
    def get(self, id: int, full_atoms: Literal[True]) -> _FoldCompAtomDict: ...
    @overload
    def get(self, id: int, full_atoms: bool) -> Union[AtomicSystem, _FoldCompAtomDict]: ...
    @overload
    def get_by_name(self, name: str, full_atoms: Literal[False] = False) -> AtomicSystem: ...
    @overload
    def get_by_name(self, name: str, full_atoms: Literal[True]) -> _FoldCompAtomDict: ...
    @overload
    def get_by_name(self, name: str, full_atoms: bool) -> Union[AtomicSystem, _FoldCompAtomDict]: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __iter__(self) -> Iterator[Union[str, int]]:
        """Entry names when the database has a lookup file, else ids."""
        ...
    def ids(self) -> list[int]: ...
    def names(self) -> list[str]: ...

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

def read_fasta(path: _StrPath) -> _FastaDict: ...
def read_newick(path: _StrPath) -> _NewickDict: ...

# ------------------------------------------------------------------ placeholders

def run_confind(structure: AtomicSystem, cd_threshold: float = 0.0) -> list[dict[str, Any]]: ...

@final
class PyRotamerLibrary:
    @staticmethod
    def load_pb(path: _StrPath) -> PyRotamerLibrary: ...
    def residue_codes(self) -> list[Any]: ...

def search_fragments(
    query: AtomicSystem, db_path: _StrPath, n_results: int = 100, n_threads: Optional[int] = None
) -> list[Any]: ...

# ------------------------------------------------------------------ MinHash similarity

def jaccard_distance_matrix(
    parquet_path: _StrPath,
    accessions_path: Optional[_StrPath] = None,
    metric: str = "jaccard",
) -> dict[str, Any]:
    """{'matrix': float32 (n, n), 'accessions': list[str], 'metric': str}"""
    ...

# ------------------------------------------------------------------ structure pipeline

@final
class CoordFormat:
    """Coordinate layout: Atom37 (0), Atom14 (1), Full (2, every kept atom), BackboneOnly (3: N, CA, C, O)."""
    Atom37: CoordFormat
    Atom14: CoordFormat
    Full: CoordFormat
    BackboneOnly: CoordFormat
    def __int__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class ErrorMode:
    """Per-residue problems: Warn (0) logs and keeps, Skip (1) drops the residue, Fail (2) raises ValueError."""
    Warn: ErrorMode
    Skip: ErrorMode
    Fail: ErrorMode
    def __int__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class MissingResidueMode:
    """Atoms parameterisation cannot cover (no template, unnamed atoms, incomplete residues): SkipWarn (0, leave
    them out with one warning), Fail (1, default: raise naming the residues), GaffFallback (2, GAFF2 types, model charges
    and GAFF2 terms for whole molecules without a template; refuses those it cannot type), ClosestMatch (3, template values for incomplete residues, warned per residue)."""
    SkipWarn: MissingResidueMode
    Fail: MissingResidueMode
    GaffFallback: MissingResidueMode
    ClosestMatch: MissingResidueMode
    def __int__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class HydrogenSource:
    """Added hydrogens from: ForceFieldFirst (0, force field if given, else fragment library), FragmentLibrary (1), ForceFieldOnly (2, needs force_field)."""
    ForceFieldFirst: HydrogenSource
    FragmentLibrary: HydrogenSource
    ForceFieldOnly: HydrogenSource
    def __int__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class UnitSystem:
    """Units of force-field parameters: Amber (0, Angstrom and kcal/mol), Gromacs (1), OpenMM (2) (nm and kJ/mol)."""
    Amber: UnitSystem
    Gromacs: UnitSystem
    OpenMM: UnitSystem
    def __int__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

@final
class OutputSpec:
    """Options of parse_structure; every option is a constructor keyword and a property.

    Equal options compare equal; pickling and copying keep every option.
    """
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
        force_field: Optional[Union[_StrPath, Sequence[_StrPath]]] = None,
        auto_terminal_caps: bool = True,
        missing_residue_mode: MissingResidueMode = ...,
        ph: Optional[float] = ...,
        include_b_factors: bool = False,
        include_occupancy: bool = False,
        error_mode: ErrorMode = ...,
        enable_caching: bool = False,
        unit_system: UnitSystem = ...,
    ) -> None: ...
    # Layout of the coordinates (default Atom37).
    coord_format: CoordFormat
    # 'general' (default) or 'mpnn', case-insensitive; checked when the OutputSpec is used.
    output_format_target: str
    # Model numbers to keep; None = every model (Atom37 stacks them, other layouts use the first).
    @property
    def models(self) -> Optional[list[int]]: ...
    @models.setter
    def models(self, value: Optional[Sequence[int]]) -> None: ...
    # Chain identifiers to keep; None = all. An unknown chain raises ValueError.
    @property
    def chains(self) -> Optional[list[str]]: ...
    @chains.setter
    def chains(self, value: Optional[Sequence[str]]) -> None: ...
    # Drop HETATM groups other than water (ligands, ions, HETATM-written residues).
    remove_hetatm: bool
    # Keep ligand and ion atoms in the Full layout.
    include_hetatm: bool
    # Drop waters (default True).
    remove_solvent: bool
    # (first, last): keep polymer residues numbered within the closed range; None = all.
    residue_range: Optional[tuple[int, int]]
    # Add missing hydrogens.
    add_hydrogens: bool
    # Where added hydrogens come from (default ForceFieldFirst).
    hydrogen_source: HydrogenSource
    # Relax added hydrogens; iteration limit (None = the default limit).
    relax_hydrogens: bool
    relax_max_iterations: Optional[int]
    # Return bonded terms.
    infer_bonds: bool
    # Neighbour indices and radial-basis features; neighbours per residue (default 30).
    compute_rbf: bool
    rbf_num_neighbors: int
    # Electrostatic features; standard deviation of reproducible Gaussian noise on them.
    compute_electrostatics: bool
    electrostatics_noise: Optional[float]
    # Van der Waals features.
    compute_vdw: bool
    # Force-field parameters from the XML file force_field.
    parameterize_md: bool
    @property
    def force_field(self) -> Optional[Union[str, List[str]]]: ...
    @force_field.setter
    def force_field(self, value: Optional[Union[_StrPath, Sequence[_StrPath]]]) -> None: ...
    auto_terminal_caps: bool
    missing_residue_mode: MissingResidueMode
    # pH of the protonation states (None means 7.0).
    ph: Optional[float]
    # Per-atom (Full) or per-slot (grids) 'b_factors' / 'occupancy' arrays.
    include_b_factors: bool
    include_occupancy: bool
    # Reaction to per-residue problems (default Warn).
    error_mode: ErrorMode
    # Answer repeated calls with equal options from the process-wide cache.
    enable_caching: bool
    # Units of returned force-field parameters (default Amber).
    unit_system: UnitSystem
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: dict[str, Any], /) -> None: ...

def parse_structure(path: _StrPath, spec: Optional[OutputSpec] = None) -> dict[str, Any]: ...
def project_to_mpnn_batch(
    path: _StrPath,
    num_neighbors: int = 30,
    noise_std: Optional[float] = None,
    noise_seed: int = 0,
    compute_physics: bool = False,
) -> dict[str, Any]: ...

# ---------------------------------------------------------------- trajectories

def parse_xtc(path: _StrPath) -> Dict[str, Any]: ...
def parse_dcd(path: _StrPath) -> Dict[str, Any]: ...
def parse_trr(path: _StrPath) -> Dict[str, Any]: ...
def parse_mdc(path: _StrPath) -> Dict[str, Any]: ...
def read_xtc_lazy(path: _StrPath, stride: int = 1, atom_indices: Optional[Sequence[int]] = None) -> Dict[str, Any]: ...
def read_xtc_parallel(path: _StrPath, stride: int = 1, atom_indices: Optional[Sequence[int]] = None) -> Dict[str, Any]: ...
def frame_count(path: _StrPath) -> int: ...
def n_atoms(path: _StrPath) -> int: ...
def read_xtc_ca_distogram(path: _StrPath, atom_indices: Sequence[int], stride: int = 1) -> npt.NDArray[np.float32]: ...
def parse_mdtraj_h5_metadata(path: _StrPath) -> Dict[str, Any]: ...
def parse_mdtraj_h5_frame(path: _StrPath, frame_idx: int) -> Dict[str, Any]: ...
def parse_mdcath_metadata(path: _StrPath) -> Dict[str, Any]: ...
def get_mdcath_replicas(path: _StrPath, domain_id: str, temperature: str) -> List[str]: ...
def parse_mdcath_frame(path: _StrPath, domain_id: str, temperature: str, replica: str, frame_idx: int) -> Dict[str, Any]: ...

@final
class PyTrajectoryIterator:
    def __init__(self, path: _StrPath, chunk_size: int) -> None: ...
    def __iter__(self) -> Iterator[Dict[str, npt.NDArray[np.float32]]]: ...
    def __next__(self) -> Dict[str, npt.NDArray[np.float32]]: ...

@final
class PyDcdWriter:
    def __init__(self, path: _StrPath, n_atoms: int, delta: float, has_unit_cell: bool) -> None: ...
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

def fetch_rcsb(id: str, output_dir: _StrPath = ".cache", format_type: str = "cif") -> str: ...
def fetch_md_cath(id: str, output_dir: _StrPath = ".cache") -> str: ...
def fetch_afdb(id: str, output_dir: _StrPath = ".cache", version: int = 4) -> str: ...
def fetch_foldcomp_database(db_name: str, output_dir: _StrPath = ".cache", download_chunks: int = 1) -> str: ...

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
    rmsd: float  # of the aligned pairs after their own superposition
    aligned_pairs: npt.NDArray[np.int32]  # (n_aligned, 2): index into coords1, index into coords2
    d0_norm1: float
    d0_norm2: float

def tm_align(coords1: npt.ArrayLike, coords2: npt.ArrayLike) -> _TmAlignResult: ...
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

def load_forcefield(path: Union[_StrPath, Sequence[_StrPath]]) -> Dict[str, Any]: ...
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
