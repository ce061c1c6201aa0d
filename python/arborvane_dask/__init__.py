"""arborvane on a Dask cluster.

``predict`` and ``predict_proba`` apply a ``Model`` or ``OptimizedModel`` to a Dask array or
data frame block by block, sending the model to each worker once. ``train_forest`` grows a
random forest's trees on the workers of a ``distributed.Client`` and returns the very model
``arborvane.train(..., algorithm="rf")`` trains on one machine. Dask is an optional extra:
``pip install ".[dask]"``.
"""

from ._forest import train_forest
from ._predict import predict, predict_proba

__all__ = ["predict", "predict_proba", "train_forest"]
