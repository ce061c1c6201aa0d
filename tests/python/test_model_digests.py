"""Trained models stay the same bits. Users keep serialized documents and compare predictions
across versions, so any change to the learners, the binning or the export that alters one byte
of a document for a fixed data set and settings is caught here, for a grid covering every
algorithm, tree type, task and criterion, the sampling settings, and row counts on both sides of
the parallel cut-offs (1 << 15 and 1 << 18 rows).

A deliberate change to what training produces regenerates the table with
    ARBORVANE_UPDATE_DIGESTS=1 python -m pytest tests/python/test_model_digests.py
and says why in its commit message."""

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

import arborvane

DIGESTS = Path(__file__).with_name("model_digests.json")
UPDATE = os.environ.get("ARBORVANE_UPDATE_DIGESTS") == "1"

TREE_TYPES = ["cart", "id3", "c45", "randomized", "oblivious"]
CRITERIA = ["auto", "gini", "entropy", "mean", "median"]


def accepted(algorithm, task, tree_type, criterion):
    binary_split = tree_type in ("cart", "randomized", "oblivious")
    if algorithm == "gbm":
        return binary_split and criterion == "auto"
    if task == "classification":
        return criterion in ("auto", "gini", "entropy")
    return binary_split and criterion in ("auto", "mean", "median")


def make_data(n_rows, n_features, task, n_classes, seed):
    """Rows with what binning and splitting must handle: NaN, infinities, -0.0, heavy ties, a
    0/1 column and a constant column, and a target that depends on several features."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    x[:, 1] = np.round(x[:, 1] * 2) / 2
    x[:, 2] = (x[:, 2] > 0.3).astype(np.float64)
    x[:, 3] = 7.0
    signal = x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * x[:, 4] + rng.normal(scale=0.5, size=n_rows)
    holes = rng.random(size=(n_rows, n_features)) < 0.04
    holes[:, 3] = False
    x[holes] = np.nan
    x[rng.integers(0, n_rows, 5), 0] = np.inf
    x[rng.integers(0, n_rows, 5), 0] = -np.inf
    x[rng.integers(0, n_rows, 5), 4] = -0.0
    if task == "regression":
        return x, signal * 10.0
    cuts = np.quantile(signal, np.linspace(0, 1, n_classes + 1)[1:-1])
    return x, np.searchsorted(cuts, signal).astype(np.int64)


def grid():
    """(case name, data set, train() settings)."""
    cases = []
    binary = ("small-binary", 600, 6, 2)
    small = {"classification": ("small-3class", 600, 6, 3), "regression": ("small-reg", 600, 6, 0)}
    for task, data in small.items():
        for algorithm in ("dt", "rf", "gbm"):
            boosted_classes = algorithm == "gbm" and task == "classification"
            data_set = binary if boosted_classes else data  # boosting classifies two classes
            for tree_type in TREE_TYPES:
                for criterion in CRITERIA:
                    if not accepted(algorithm, task, tree_type, criterion):
                        continue
                    settings = dict(algorithm=algorithm, task=task, tree_type=tree_type,
                                    criterion=criterion, max_depth=5, seed=11)
                    if algorithm != "dt":
                        settings["n_trees"] = 4
                    name = f"{data_set[0]}/{algorithm}/{tree_type}/{criterion}"
                    cases.append((name, data_set, settings))
    variations = [
        ("rf-bootstrap-oob", dict(algorithm="rf", bootstrap=True, compute_oob=True,
                                  max_features="sqrt", n_trees=6, seed=3)),
        ("rf-third-leaf", dict(algorithm="rf", max_features="third", min_samples_leaf=7,
                               min_samples_split=20, n_trees=3, seed=5)),
        ("gbm-goss", dict(algorithm="gbm", top_gradient_fraction=0.3,
                          other_gradient_fraction=0.2, learning_rate=0.3, n_trees=6, seed=9)),
        ("gbm-features", dict(algorithm="gbm", max_features=2, n_trees=5, seed=2)),
        ("dt-bins16-nocanary", dict(algorithm="dt", bins=16, canaries=0, max_depth=8)),
        ("dt-unbinned", dict(algorithm="dt", bins=None, max_depth=4)),
        ("gbm-oblivious-bins", dict(algorithm="gbm", tree_type="oblivious", bins=32, n_trees=4)),
    ]
    for name, settings in variations:
        cases.append((f"{binary[0]}/{name}", binary, dict(settings, task="classification")))
        reg = ("small-reg", 600, 6, 0)
        cases.append((f"{reg[0]}/{name}", reg, dict(settings, task="regression")))
    # Past the first parallel cut-off (1 << 15 rows).
    for task, data in {"classification": ("mid-binary", 40_000, 8, 2),
                       "regression": ("mid-reg", 40_000, 8, 0)}.items():
        for name, settings in [
            ("dt-cart", dict(algorithm="dt", max_depth=7)),
            ("dt-oblivious", dict(algorithm="dt", tree_type="oblivious", max_depth=6)),
            ("rf", dict(algorithm="rf", n_trees=3, max_depth=6, bootstrap=True, seed=4)),
            ("gbm", dict(algorithm="gbm", n_trees=4, max_depth=5, seed=6)),
            ("gbm-oblivious", dict(algorithm="gbm", tree_type="oblivious", n_trees=3, max_depth=4)),
        ]:
            cases.append((f"{data[0]}/{name}", data, dict(settings, task=task)))
        if task == "classification":
            cases.append((f"{data[0]}/dt-c45-entropy", data,
                          dict(algorithm="dt", tree_type="c45", criterion="entropy", task=task,
                               max_depth=4)))
        else:
            cases.append((f"{data[0]}/dt-median", data,
                          dict(algorithm="dt", criterion="median", task=task, max_depth=5)))
    # Past the second (1 << 18 rows).
    for task, data in {"classification": ("large-binary", 270_000, 5, 2),
                       "regression": ("large-reg", 270_000, 5, 0)}.items():
        for name, settings in [
            ("dt", dict(algorithm="dt", max_depth=6)),
            ("gbm", dict(algorithm="gbm", n_trees=2, max_depth=4, seed=1)),
        ]:
            cases.append((f"{data[0]}/{name}", data, dict(settings, task=task)))
    return cases


CASES = grid()
_data_cache = {}


def data_for(data_set):
    name, n_rows, n_features, n_classes = data_set
    if name not in _data_cache:
        task = "regression" if n_classes == 0 else "classification"
        _data_cache[name] = make_data(n_rows, n_features, task, max(n_classes, 2),
                                      seed=len(name) * 7919 + n_rows)
    return _data_cache[name]


def digest(data_set, settings):
    x, y = data_for(data_set)
    try:
        model = arborvane.train(x, y, physical_cores=2, **settings)
    except ValueError as error:
        return "refused: " + str(error)
    text = model.serialize()
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


def test_grid_has_no_duplicate_names():
    names = [name for name, _, _ in CASES]
    assert len(names) == len(set(names))


@pytest.fixture(scope="module")
def expected():
    if UPDATE:
        found = {name: digest(data_set, settings) for name, data_set, settings in CASES}
        DIGESTS.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
    return json.loads(DIGESTS.read_text())


@pytest.mark.parametrize("name,data_set,settings", CASES, ids=[c[0] for c in CASES])
def test_model_document_digest_unchanged(expected, name, data_set, settings):
    assert name in expected, "new grid case: regenerate the table (see the module docstring)"
    assert digest(data_set, settings) == expected[name]
