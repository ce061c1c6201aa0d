"""Reading targets the way ``arborvane.train`` reads them, on the client.

The forest's trees are grown on workers from one prepared ``arborvane.Table``, which holds
numeric targets only and decides nothing about the task. So the two decisions ``train`` makes
from the raw ``y`` (which task ``"auto"`` means, and whether the targets are string labels to
number in order of first appearance) are made here first, by the same rules, and the table is
built from the codes. The tests hold these rules against ``train`` for every form of ``y``.
"""

import numpy as np

_STRING_REGRESSION = (
    "String targets are class labels, not values: a regression cannot be trained on them. "
    "Use task='classification' or task='auto'.")
_TARGET_SHAPE = "Target arrays must be one-dimensional or have a single row/column."
_EXACT_LIMIT = 2 ** 53


def _strings(value):
    """The strings of a list (or tuple) of str, or of a single row or column of them."""
    if not isinstance(value, (list, tuple)) or not value:
        return None
    if all(isinstance(item, str) for item in value):
        return list(value)
    if not all(isinstance(row, (list, tuple)) and all(isinstance(item, str) for item in row)
               for row in value):
        return None
    if len(value) == 1:
        strings = list(value[0])
    else:
        if any(len(row) != 1 for row in value):
            raise ValueError(_TARGET_SHAPE)
        strings = [row[0] for row in value]
    return strings or None


def _is_numeric_array(value):
    return isinstance(value, np.ndarray) and value.dtype.kind in "biufc"


def string_targets(y):
    """The string targets of `y` in row order, or None when `y` holds numbers."""
    to_pylist = getattr(y, "to_pylist", None)
    if to_pylist is not None:
        strings = _strings(to_pylist())
        if strings is not None:
            return strings
    if not _is_numeric_array(y):
        tolist = getattr(y, "tolist", None)
        if tolist is not None:
            strings = _strings(tolist())
            if strings is not None:
                return strings
    return _strings(y)


def encode_labels(strings):
    """(codes as float64, labels): label i is the i-th distinct string in row order."""
    index = {}
    codes = np.fromiter((index.setdefault(s, len(index)) for s in strings), dtype=np.float64,
                        count=len(strings))
    return codes, tuple(index)


def _list_of(value, item, nested):
    if isinstance(value, list) and value and all(item(v) for v in value):
        return True
    return (nested and isinstance(value, list) and bool(value)
            and all(isinstance(row, list) and row and all(item(v) for v in row)
                    for row in value))


def _is_str(value):
    return isinstance(value, str)


def _is_int(value):
    return isinstance(value, int)


def _is_integer_item(value):
    return isinstance(value, (int, np.integer, np.bool_))


def _method_result_is(y, method, item, nested):
    bound = getattr(y, method, None)
    return bound is not None and _list_of(bound(), item, nested)


_CLASS_DTYPES = (np.dtype(np.int64), np.dtype(np.int32), np.dtype(np.bool_))


def decide_task(y):
    """The task ``train(..., task="auto")`` picks for targets `y`."""
    if isinstance(y, (list, tuple)):
        items = list(y)
        if _list_of(items, _is_str, True) or _list_of(items, _is_integer_item, True):
            return "classification"
    if (_method_result_is(y, "to_pylist", _is_str, True)
            or _method_result_is(y, "tolist", _is_str, True)):
        return "classification"
    if isinstance(y, np.ndarray) and y.ndim in (1, 2) and y.dtype in _CLASS_DTYPES:
        return "classification"
    if (_method_result_is(y, "to_pylist", _is_int, False)
            or _method_result_is(y, "tolist", _is_int, True)):
        return "classification"
    return "regression"


def _first_inexact_integer(y):
    """The first integer target a float64 cannot hold exactly, or None."""
    try:
        values = np.asarray(y)
    except (TypeError, ValueError):
        return None  # not an array of numbers: the table builder reports it
    if values.dtype.kind in "iu":
        flat = values.reshape(-1)
        large = flat[(flat > _EXACT_LIMIT) | (flat < -_EXACT_LIMIT)]
        candidates = (int(v) for v in large)
    elif values.dtype == object:
        candidates = (int(v) for v in values.reshape(-1)
                      if isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                      and abs(int(v)) > _EXACT_LIMIT)
    else:
        return None
    return next((v for v in candidates if int(float(v)) != v), None)


def prepare_targets(y, task):
    """(resolved task, targets for the table, string labels or None), or the error ``train``
    raises for these targets."""
    if task == "auto":
        task = decide_task(y)
    strings = string_targets(y)
    if strings is None:
        if task == "classification":
            inexact = _first_inexact_integer(y)
            if inexact is not None:
                raise ValueError(
                    f"Class label {inexact} cannot be held exactly by a 64-bit float, so it "
                    "would merge with a neighbouring integer label. Pass such labels as "
                    "strings, or use task='regression' for values.")
        return task, y, None
    if task == "regression":
        raise ValueError(_STRING_REGRESSION)
    codes, labels = encode_labels(strings)
    return task, codes, labels
