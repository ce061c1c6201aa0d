"""Properties over random small data sets and random settings of every algorithm, tree type,
task and criterion: the thread count never changes a model, and every input form of the same
rows predicts the same bits."""

import math

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import arborvane

ALGORITHMS = ["dt", "rf", "gbm"]
TREE_TYPES = ["cart", "id3", "c45", "randomized", "oblivious"]
CRITERIA = ["auto", "gini", "entropy", "mean", "median"]
TASKS = ["classification", "regression"]
SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0]


def accepted(algorithm, task, tree_type, criterion):
    """The combinations training supports; every other one is refused by name."""
    binary_split = tree_type in ("cart", "randomized", "oblivious")
    if algorithm == "gbm":
        return binary_split and criterion == "auto"
    if task == "classification":
        return criterion in ("auto", "gini", "entropy")
    return binary_split and criterion in ("auto", "mean", "median")


@st.composite
def columns(draw, n_rows):
    """One feature column of a kind that has broken binning or splitting before."""
    kind = draw(st.sampled_from(["floats", "binary", "constant", "ties", "specials"]))
    if kind == "binary":
        return [float(v) for v in draw(st.lists(st.integers(0, 1), min_size=n_rows, max_size=n_rows))]
    if kind == "constant":
        return [draw(st.sampled_from([0.0, 1.0, -2.5, math.nan]))] * n_rows
    if kind == "ties":
        values = st.sampled_from([-1.0, 0.0, 2.0, 2.0, 3.5])
    elif kind == "specials":
        values = st.one_of(st.sampled_from(SPECIALS), st.floats(-10, 10))
    else:
        values = st.floats(-1e6, 1e6, allow_subnormal=True)
    return draw(st.lists(values, min_size=n_rows, max_size=n_rows))


@st.composite
def data_sets(draw):
    n_rows = draw(st.sampled_from([1, 2, 3, 5, 12, 30]))
    n_features = draw(st.integers(1, 4))
    cols = [draw(columns(n_rows)) for _ in range(n_features)]
    x = np.array(cols, dtype=np.float64).T.reshape(n_rows, n_features)
    task = draw(st.sampled_from(TASKS))
    if task == "classification":
        y = np.array(draw(st.lists(st.integers(0, 2), min_size=n_rows, max_size=n_rows)), np.int64)
    else:
        y = np.array(draw(st.lists(st.floats(-100, 100), min_size=n_rows, max_size=n_rows)))
    return x, y, task


@st.composite
def training_settings(draw, task, supported_only=False):
    """Settings drawn freely, unsupported combinations included unless `supported_only`."""
    algorithm = draw(st.sampled_from(ALGORITHMS))
    tree_type = draw(st.sampled_from(TREE_TYPES))
    criteria = CRITERIA
    if supported_only:
        tree_type = draw(st.sampled_from([t for t in TREE_TYPES if any(
            accepted(algorithm, task, t, c) for c in CRITERIA)]))
        criteria = [c for c in CRITERIA if accepted(algorithm, task, tree_type, c)]
    s = {
        "algorithm": algorithm,
        "task": task,
        "tree_type": tree_type,
        "criterion": draw(st.sampled_from(criteria)),
        "canaries": draw(st.integers(0, 2)),
        "bins": draw(st.sampled_from([None, "auto", 1, 2, 5, 128])),
        "max_depth": draw(st.sampled_from([None, 1, 2, 4])),
        "min_samples_split": draw(st.sampled_from([None, 1, 2, 5])),
        "min_samples_leaf": draw(st.sampled_from([None, 1, 3])),
        "seed": draw(st.integers(0, 2**64 - 1)),
    }
    if s["algorithm"] == "rf":
        s["n_trees"] = draw(st.integers(1, 4))
        s["max_features"] = draw(st.sampled_from([None, "auto", "all", "sqrt", "third", 1, 3]))
        s["compute_oob"] = draw(st.booleans())
    if s["algorithm"] == "gbm":
        s["n_trees"] = draw(st.integers(1, 4))
        s["learning_rate"] = draw(st.sampled_from([None, 0.1, 1.0]))
        s["bootstrap"] = draw(st.booleans())
        s["top_gradient_fraction"] = draw(st.sampled_from([None, 0.3, 1.0]))
        s["other_gradient_fraction"] = draw(st.sampled_from([None, 0.0, 0.5]))
    return s


def bits(values):
    """Arrays compared bit for bit: NaN equals NaN and -0.0 differs from 0.0."""
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def outcome(x, y, cores, s):
    try:
        return arborvane.train(x, y, physical_cores=cores, **s).serialize()
    except ValueError as error:
        return ("ValueError", str(error))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_the_thread_count_never_changes_the_document(data):
    x, y, task = data.draw(data_sets())
    s = data.draw(training_settings(task))
    one = outcome(x, y, 1, s)
    assert outcome(x, y, 2, s) == one
    assert outcome(x, y, 7, s) == one
    event("refused" if isinstance(one, tuple) else "trained")
    if isinstance(one, tuple):
        # Refusals name a cause; an accepted combination is refused only for its data or limits.
        assert one[1].endswith(".")
        if not accepted(s["algorithm"], task, s["tree_type"], s["criterion"]):
            assert one[1].startswith("Unsupported training configuration: ")
    else:
        assert accepted(s["algorithm"], task, s["tree_type"], s["criterion"])


def prediction_rows(x, rng):
    """The training rows plus rows of special values; binary features only take 0 and 1."""
    binary = [bool(np.all((bits(x[:, j]) == bits(0.0)) | (x[:, j] == 1.0))) for j in range(x.shape[1])]
    extra = rng.choice(SPECIALS + [0.5, 1e300], size=(4, x.shape[1]))
    for j, is_binary in enumerate(binary):
        if is_binary:
            extra[:, j] = rng.integers(0, 2, size=4)
    return np.vstack([x, extra]), all(binary)


def input_forms(rows, sparse_ok):
    """The same rows in every form prediction reads."""
    n_features = rows.shape[1]
    names = [f"c{j}" for j in range(n_features)]
    forms = {
        "numpy": rows,
        "fortran": np.asfortranarray(rows),
        "lists": rows.tolist(),
        "tuples": tuple(tuple(r) for r in rows.tolist()),
        "pandas": pd.DataFrame(rows, columns=names),
        "polars": pl.DataFrame({n: rows[:, j] for j, n in enumerate(names)}),
        "polars-lazy": pl.DataFrame({n: rows[:, j] for j, n in enumerate(names)}).lazy(),
        "pyarrow": pa.table({n: rows[:, j] for j, n in enumerate(names)}),
        "dict": {f"f{j}": rows[:, j].tolist() for j in range(n_features)},
    }
    if sparse_ok:
        forms["csr"] = sp.csr_matrix(rows)
        forms["csc"] = sp.csc_matrix(rows)
    return forms


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_every_input_form_predicts_the_same_bits(data):
    x, y, task = data.draw(data_sets())
    s = data.draw(training_settings(task, supported_only=True))
    try:
        model = arborvane.train(x, y, physical_cores=1, **s)
    except ValueError:
        event("refused")
        return
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    rows, all_binary = prediction_rows(x, rng)
    event("sparse forms too" if all_binary else "dense forms")
    expected = model.predict(rows)
    expected_proba = model.predict_proba(rows) if task == "classification" else None
    assert expected.shape == (rows.shape[0],)
    for name, form in input_forms(rows, all_binary).items():
        assert np.array_equal(bits(model.predict(form)), bits(expected)), name
        if expected_proba is not None:
            assert np.array_equal(bits(model.predict_proba(form)), bits(expected_proba)), name
    # A row predicts the same alone as among others.
    assert np.array_equal(bits(model.predict(rows[:1])), bits(expected[:1]))


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_empty_and_single_row_inputs(algorithm):
    """No rows cannot train; one row trains, and predicting no rows gives an empty array."""
    s = {"algorithm": algorithm, "n_trees": 2} if algorithm != "dt" else {}
    with pytest.raises(ValueError, match="empty"):
        arborvane.train(np.empty((0, 2)), np.empty(0), **s)
    model = arborvane.train([[2.5, 0.0]], [3.0], **s)
    assert model.predict(np.empty((0, 2))).shape == (0,)
    assert model.predict([[math.nan, 1.0]]).shape == (1,)
