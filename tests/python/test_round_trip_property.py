"""Every model training can produce reloads from its document and predicts identically,
whatever non-finite values its features held and whatever settings trained it."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import arborvane

# NaNs of both signs and of more than one payload: the binning orders them all apart.
NON_FINITE = np.array(
    [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000000],
    dtype=np.uint64,
).view(np.float64).tolist() + [np.inf, -np.inf]

# What may legitimately refuse a drawn training call (and nothing else).
REFUSALS = ("Regression targets are too large",)


def column(draw, n):
    kind = draw(st.sampled_from(["finite", "binary", "mixed", "non_finite", "few_values"]))
    if kind == "binary":
        return np.array(draw(st.lists(st.sampled_from([0.0, 1.0]), min_size=n, max_size=n)))
    palette = {
        "finite": [0.5, -1.25, 3.0, -0.0, 0.0, 7.5, 1e300, -1e-300],
        "few_values": [1.0, 2.0],
        "mixed": [0.5, -1.25, 3.0, 7.5] + NON_FINITE,
        "non_finite": NON_FINITE,
    }[kind]
    chosen = draw(st.lists(st.sampled_from(palette), min_size=1, max_size=len(palette), unique_by=repr))
    return np.array(draw(st.lists(st.sampled_from(chosen), min_size=n, max_size=n)))


@st.composite
def training_calls(draw):
    n = draw(st.integers(2, 40))
    n_features = draw(st.integers(1, 4))
    x = np.column_stack([column(draw, n) for _ in range(n_features)])
    algorithm = draw(st.sampled_from(["dt", "rf", "gbm"]))
    task = draw(st.sampled_from(["classification", "regression"]))
    if algorithm == "gbm":
        tree_type = draw(st.sampled_from(["cart", "randomized", "oblivious"]))
        criterion = "auto"
    elif task == "classification":
        tree_type = draw(st.sampled_from(["cart", "id3", "c45", "randomized", "oblivious"]))
        criterion = draw(st.sampled_from(["auto", "gini", "entropy"]))
    else:
        tree_type = draw(st.sampled_from(["cart", "randomized", "oblivious"]))
        criterion = draw(st.sampled_from(["auto", "mean", "median"]))
    if task == "classification":
        classes = [0, 1] if algorithm == "gbm" else [0, 1, 2]
        y = np.array(draw(st.lists(st.sampled_from(classes), min_size=n, max_size=n)))
        y[:2] = [0, 1]  # boosting classifies two classes, both present
    else:
        scale = draw(st.sampled_from([1.0, 1e-300, 1e100, 1e140, 1e300]))
        y = np.array(draw(st.lists(st.floats(-4, 4), min_size=n, max_size=n))) * scale
    kwargs = dict(
        algorithm=algorithm,
        task=task,
        tree_type=tree_type,
        criterion=criterion,
        canaries=draw(st.integers(0, 3)),
        bins=draw(st.sampled_from([None, "auto", 1, 2, 3, 5, 128])),
        max_depth=draw(st.integers(1, 5)),
        min_samples_leaf=draw(st.integers(1, 3)),
        seed=draw(st.integers(0, 2**64 - 1)),
        max_features=draw(st.sampled_from([None, "all", "sqrt", 1, 2])),
        physical_cores=1,
    )
    if algorithm != "dt":
        kwargs["n_trees"] = draw(st.integers(1, 4))
    if algorithm == "rf":
        kwargs["compute_oob"] = draw(st.booleans())
    if algorithm == "gbm":
        kwargs["bootstrap"] = draw(st.booleans())
        kwargs["learning_rate"] = draw(st.sampled_from([0.1, 1.0, 3.0]))
    return x, y, kwargs


def probe_rows(x):
    """The training rows, then every non-finite value and a few finite ones in each column
    (binary columns keep their two values)."""
    rows = [x]
    for j in range(x.shape[1]):
        binary = np.all((x[:, j] == 0.0) & ~np.signbit(x[:, j]) | (x[:, j] == 1.0))
        for value in [0.0, 1.0] if binary else NON_FINITE + [-1e308, 0.0, 2.0, 1e308]:
            row = x[:1].copy()
            row[0, j] = value
            rows.append(row)
    return np.vstack(rows)


def same(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(training_calls())
def test_every_trained_model_reloads_and_predicts_identically(call):
    x, y, kwargs = call
    try:
        model = arborvane.train(x, y, **kwargs)
    except ValueError as error:
        assert str(error).startswith(REFUSALS), str(error)
        return
    document = model.serialize()
    reloaded = arborvane.Model.deserialize(document)
    assert reloaded.serialize() == document
    probe = probe_rows(x)
    assert same(reloaded.predict(probe), model.predict(probe))
    if kwargs["task"] == "classification":
        assert same(reloaded.predict_proba(probe), model.predict_proba(probe))


@pytest.mark.parametrize(
    "values",
    [
        [np.nan, 1.0, 2.0, 3.0],
        [-np.nan, 1.0, 2.0, 3.0],
        [np.inf, 1.0, 2.0, 3.0],
        [-np.inf, 1.0, 2.0, 3.0],
        [-np.nan, -np.inf, 1.0, 2.0, np.inf, np.nan],
        [np.nan, np.inf, np.nan, np.inf],
        [-np.inf, np.inf, np.nan, -np.nan],
        [np.nan, np.nan, np.nan, np.nan],
    ],
    ids=["nan", "negative nan", "inf", "negative inf", "all kinds", "inf and nan", "no finite", "all nan"],
)
def test_non_finite_feature_values_survive_a_round_trip(values):
    x = np.array(values * 6).reshape(-1, 1)
    y = np.arange(x.shape[0]) % 2
    model = arborvane.train(x, y, bins=128, canaries=0, min_samples_leaf=1)
    reloaded = arborvane.Model.deserialize(model.serialize())
    probe = np.array([[v] for v in NON_FINITE + [-1e308, 1.5, 1e308]])
    assert same(reloaded.predict(probe), model.predict(probe))
    assert reloaded.serialize() == model.serialize()
