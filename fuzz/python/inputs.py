"""Random inputs for the atheris targets: values that have broken readers before (NaN, signed
zeros, infinities, huge and tiny numbers, bools, strings) in every form the module reads."""

import math

import numpy as np

try:  # the frame libraries are optional: a form whose library is missing is skipped
    import pandas as pd
except ImportError:
    pd = None
try:
    import polars as pl
except ImportError:
    pl = None
try:
    import pyarrow as pa
except ImportError:
    pa = None
try:
    import scipy.sparse as sp
except ImportError:
    sp = None

SPECIALS = [0.0, -0.0, 1.0, math.nan, -math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324,
            2.0**53 + 1, 0.5, -1.0, 3.0]
# Errors a caller may see for bad input; anything else is a finding.
EXPECTED_ERRORS = (ValueError, TypeError, OverflowError)


def value(fdp):
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice < 5:
        return fdp.PickValueInList(SPECIALS)
    if choice < 8:
        return fdp.ConsumeRegularFloat()
    if choice == 8:
        return fdp.ConsumeIntInRange(-3, 3)
    return fdp.PickValueInList([True, False, None, "1", "x", [1.0], 2**70, -(2**70)])


def matrix(fdp, max_rows=12, max_features=4, numeric_only=False):
    """A list of rows, usually rectangular; cells are plain values or, unless numeric_only,
    anything."""
    n_rows = fdp.ConsumeIntInRange(0, max_rows)
    n_features = fdp.ConsumeIntInRange(0, max_features)
    rows = []
    for _ in range(n_rows):
        width = n_features if fdp.ConsumeIntInRange(0, 15) else fdp.ConsumeIntInRange(0, max_features + 1)
        row = []
        for _ in range(width):
            v = value(fdp)
            if numeric_only and not isinstance(v, (int, float)):
                v = 0.0
            row.append(v)
        rows.append(row)
    return rows


FORMS = ["lists", "tuples", "numpy", "numpy-int", "numpy-bool", "numpy-fortran", "numpy-1d",
         "pandas", "polars", "polars-lazy", "pyarrow", "dict-of-lists", "dict-of-scalars",
         "csr", "csc", "scalar", "none", "string"]


def as_form(fdp, rows):
    """`rows` in a randomly chosen input form; the plain lists when the form cannot hold them."""
    form = fdp.PickValueInList(FORMS)
    try:
        width = len(rows[0]) if rows else 0
        if form == "tuples":
            return tuple(tuple(r) for r in rows)
        if form == "numpy":
            return np.array(rows, dtype=np.float64)
        if form == "numpy-int":
            with np.errstate(invalid="ignore"):  # NaN and infinities cast to some integer
                return np.array(rows, dtype=np.float64).astype(fdp.PickValueInList([np.int64, np.int32]))
        if form == "numpy-bool":
            return np.array(rows, dtype=np.float64) > 0
        if form == "numpy-fortran":
            return np.asfortranarray(np.array(rows, dtype=np.float64))
        if form == "numpy-1d":
            return np.array(rows, dtype=np.float64).ravel()
        names = [f"f{j}" for j in range(width)]
        columns = {n: [r[j] for r in rows] for j, n in enumerate(names)}
        if form == "pandas" and pd is not None:
            return pd.DataFrame(np.array(rows, dtype=np.float64).reshape(len(rows), width), columns=names)
        if form in ("polars", "polars-lazy") and pl is not None:
            frame = pl.DataFrame({n: np.array(c, dtype=np.float64) for n, c in columns.items()})
            return frame.lazy() if form == "polars-lazy" else frame
        if form == "pyarrow" and pa is not None:
            return pa.table({n: np.array(c, dtype=np.float64) for n, c in columns.items()})
        if form == "dict-of-lists":
            return columns
        if form == "dict-of-scalars":
            return {n: c[0] for n, c in columns.items() if c}
        if form in ("csr", "csc") and sp is not None:
            dense = np.array(rows, dtype=np.float64).reshape(len(rows), width)
            return (sp.csr_matrix if form == "csr" else sp.csc_matrix)(dense)
        if form == "scalar":
            return value(fdp)
        if form == "none":
            return None
        if form == "string":
            return "f0,f1"
    except (ValueError, TypeError, OverflowError, IndexError):
        pass  # ragged or non-numeric rows stay lists
    return rows


def targets(fdp, n_rows):
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind == 0:
        return [fdp.ConsumeIntInRange(0, 2) for _ in range(n_rows)]
    if kind == 1:
        return [fdp.ConsumeRegularFloat() for _ in range(n_rows)]
    if kind == 2:
        return np.array([fdp.PickValueInList(["a", "b", "c"]) for _ in range(n_rows)])
    if kind == 3:
        return np.array([value(fdp) if fdp.ConsumeBool() else 1.0 for _ in range(n_rows)], dtype=object)
    return [fdp.ConsumeBool() for _ in range(fdp.ConsumeIntInRange(0, n_rows + 1))]


def instrument(atheris):
    """Coverage feedback from these helpers' own branches; the libraries they call stay
    uninstrumented, which keeps each run fast."""
    for name in ("value", "matrix", "as_form", "targets"):
        globals()[name] = atheris.instrument_func(globals()[name])
