# Type stubs for the compiled extension module.
from typing import Any, Optional, Sequence, TypedDict, final

import numpy as np
import numpy.typing as npt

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
        force_field: Optional[str] = None,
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
