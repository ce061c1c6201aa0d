"""Predicting Dask arrays and data frames with a trained model, block by block."""

import uuid

import numpy as np

import arborvane


def _check_model(model):
    if not isinstance(model, (arborvane.Model, arborvane.OptimizedModel)):
        raise TypeError(
            "model must be an arborvane.Model or arborvane.OptimizedModel, "
            f"not {type(model).__name__}.")


def _shipped(model):
    """The model as one key of the graph: every block's task depends on that key, so a worker
    receives the model once, not once per block, and no block embeds a copy."""
    import dask

    return dask.delayed(model, name=f"arborvane-model-{uuid.uuid4().hex}", traverse=False)


def _label_dtype(model):
    labels = model.class_labels
    if labels is not None and isinstance(labels[0], str):
        return np.array(labels).dtype
    return np.dtype(np.float64)


def _predict_block(block, model, dtype):
    # One dtype for every block: a block predicting only short labels still holds the widest.
    return np.asarray(model.predict(block)).astype(dtype, copy=False)


def _proba_block(block, model):
    return model.predict_proba(block)


def _predict_partition(frame, model, dtype):
    import pandas as pd

    return pd.Series(_predict_block(frame, model, dtype), index=frame.index)


def _proba_partition(frame, model, columns):
    import pandas as pd

    return pd.DataFrame(model.predict_proba(frame), index=frame.index, columns=columns)


def _require_classifier(model):
    if model.class_labels is None:
        # The model's own refusal, raised now rather than on a worker at compute time.
        model.predict_proba(np.empty((0, 0)))


def _collection_kind(data):
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(data, da.Array):
        if data.ndim != 2:
            raise ValueError(
                f"A Dask array to predict must be two-dimensional; this one has {data.ndim} "
                "dimensions.")
        return "array"
    if isinstance(data, dd.DataFrame):
        return "frame"
    raise TypeError(
        "data must be a dask.array.Array or a dask.dataframe.DataFrame, "
        f"not {type(data).__name__}.")


def _whole_rows(array):
    # A tree reads every feature of a row, so each block must hold whole rows.
    return array if array.numblocks[1] == 1 else array.rechunk({1: -1})


def predict(model, data):
    """Predictions of `model` (a ``Model`` or ``OptimizedModel``) for a Dask collection.

    A ``dask.array.Array`` of rows × features gives a one-dimensional Dask array chunked like
    the rows; a ``dask.dataframe.DataFrame`` gives a Dask Series with the frame's index. Values
    are what ``model.predict`` gives: class labels (strings for a model trained on strings) or
    regression values. Nothing is computed until the result is.
    """
    _check_model(model)
    kind = _collection_kind(data)
    dtype = _label_dtype(model)
    shipped = _shipped(model)
    if kind == "array":
        import dask.array as da

        array = _whole_rows(data)
        return da.map_blocks(_predict_block, array, shipped, dtype, drop_axis=1, dtype=dtype,
                             meta=np.empty((0,), dtype=dtype))
    import pandas as pd

    meta = pd.Series(np.empty((0,), dtype=dtype))
    return data.map_partitions(_predict_partition, shipped, dtype, meta=meta)


def predict_proba(model, data):
    """Class probabilities of `model` for a Dask collection, one column per class in the order
    of ``model.class_labels``.

    A ``dask.array.Array`` gives a two-dimensional Dask array (rows chunked like the input, the
    classes in one chunk); a ``dask.dataframe.DataFrame`` gives a Dask DataFrame with the
    frame's index and the class labels as column names. A regression model raises the
    ``ValueError`` of its own ``predict_proba``.
    """
    _check_model(model)
    kind = _collection_kind(data)
    _require_classifier(model)
    n_classes = len(model.class_labels)
    shipped = _shipped(model)
    if kind == "array":
        import dask.array as da

        array = _whole_rows(data)
        return da.map_blocks(_proba_block, array, shipped, chunks=(array.chunks[0], (n_classes,)),
                             dtype=np.float64, meta=np.empty((0, 0), dtype=np.float64))
    import pandas as pd

    columns = list(model.class_labels)
    meta = pd.DataFrame(np.empty((0, n_classes)), columns=columns)
    return data.map_partitions(_proba_partition, shipped, columns, meta=meta)
