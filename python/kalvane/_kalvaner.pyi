# Type stubs of the extension module, one section per area.
from typing import Any, Dict, Optional

# ---------------------------------------------------------------- MinHash similarity

def jaccard_distance_matrix(
    parquet_path: str,
    accessions_path: Optional[str] = None,
    metric: str = "jaccard",
) -> Dict[str, Any]:
    """{'matrix': float32 (n, n), 'accessions': list[str], 'metric': str}"""
    ...
