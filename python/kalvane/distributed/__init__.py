"""Corpus-scale work on a Dask cluster: featurisation and all-against-all comparison.

The four entry points split a large job into independent tasks (shards of
structures, tiles of pairs), run them on the workers of a ``dask.distributed``
client, and write every finished task's result as its own Parquet file in an
output directory. A task's file is written under a temporary name and renamed
once complete, so:

* a task that dies half-way (a killed worker, a cluster time limit) leaves no
  partial file behind; Dask runs it again elsewhere, and the rename makes the
  result appear exactly once;
* calling the same function again with the same arguments skips every task
  whose file is already there (resume); ``featurize(..., mode="update")`` adds
  new or changed inputs to a directory without redoing the others;
* one job at a time writes to a directory (``_kalvane/lock``); side tables and
  bookkeeping live in ``_kalvane/`` and temporaries start with ".", so a reader
  globbing the data files meets only complete results.

Workers read their inputs themselves, from paths or from byte ranges of a
FoldComp database; the scheduler only carries paths, ids and small summaries.
The output directory must therefore be visible to every worker under the same
path (a shared file system on a cluster; any local directory on one machine).

``client=None`` runs the tasks one after another in the calling process.
Dask is an optional dependency: ``pip install kalvane[distributed]``.
"""

from __future__ import annotations

from ._allpairs import _ca_trace, jaccard_all, tm_align_all
from ._columns import FORMAT_VERSION
from ._featurize import FeatureItem, FeatureSet, choose_shard_size, featurize, read_features
from ._inputs import FoldCompInputs, _resolve_inputs, _structure_id, foldcomp_inputs

__all__ = [
    "featurize",
    "foldcomp_inputs",
    "read_features",
    "tm_align_all",
    "jaccard_all",
    "choose_shard_size",
    "FeatureItem",
    "FeatureSet",
    "FoldCompInputs",
]

# The public names belong to the package (the reference and pickles name them so),
# whichever of its modules defines them.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name

_EXTRA_MESSAGE = (
    "kalvane.distributed needs Dask's distributed scheduler, which is not installed; "
    "install the optional extra with: pip install 'kalvane[distributed]'"
)


def _require_dask():
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
    except ImportError as exc:
        raise ImportError(_EXTRA_MESSAGE) from exc
