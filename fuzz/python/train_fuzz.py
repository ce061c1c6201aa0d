"""train() with random arguments and random small inputs of every form: it trains or raises
ValueError, TypeError or OverflowError, and what it trains predicts one value per row of its
own training input."""

import sys

import atheris
import numpy as np

import arborvane
import inputs

inputs.instrument(atheris)

ARGUMENTS = {
    "algorithm": ["dt", "rf", "gbm", "xgb", "", 1, None],
    "task": ["auto", "classification", "regression", "Regression", None],
    "tree_type": ["cart", "id3", "c45", "randomized", "oblivious", "CART", 3],
    "criterion": ["auto", "gini", "entropy", "mean", "median", "second_order", None],
    "canaries": [0, 1, 2, 5, -1, 2**64, 1.5, None],
    "bins": [None, "auto", 0, 1, 2, 128, 129, -1, 2**65, 1.0, "7"],
    "physical_cores": [None, 0, 1, 2, 7, 2**64 - 1, -2],
    "max_depth": [None, 0, 1, 3, 20, 2**63, -1, 2.0],
    "min_samples_split": [None, 0, 1, 2, 10**9],
    "min_samples_leaf": [None, 0, 1, 5, 10**9],
    "n_trees": [None, 0, 1, 3, -1],
    "max_features": [None, "auto", "all", "sqrt", "third", "half", 0, 1, 3, 10**6, 1.5],
    "seed": [None, 0, 1, 2**64 - 1, 2**64, -1, "1"],
    "compute_oob": [False, True, 1, None],
    "learning_rate": [None, 0.1, 0.0, -1.0, float("nan"), float("inf"), 1e308, "0.1"],
    "bootstrap": [False, True, 0],
    "top_gradient_fraction": [None, 0.2, 1.0, 0.0, 1.5, float("nan")],
    "other_gradient_fraction": [None, 0.1, 0.0, 0.99, 1.0, -0.1],
}
# Arguments that make a call expensive without making it more interesting.
EXPENSIVE = {"n_trees": None, "max_depth": 20}


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    rows = inputs.matrix(fdp, numeric_only=fdp.ConsumeIntInRange(0, 3) > 0)
    x = inputs.as_form(fdp, rows)
    y = inputs.targets(fdp, len(rows))
    kwargs = {}
    for name, choices in ARGUMENTS.items():
        if fdp.ConsumeBool():
            kwargs[name] = fdp.PickValueInList(choices)
    if kwargs.get("algorithm") in ("rf", "gbm") and kwargs.get("n_trees") is None:
        kwargs["n_trees"] = 2
    if kwargs.get("max_depth") == EXPENSIVE["max_depth"]:
        kwargs["max_depth"] = 6
    try:
        model = arborvane.train(x, y, **kwargs)
    except inputs.EXPECTED_ERRORS:
        return
    predictions = model.predict(x)
    assert predictions.shape == (len(rows),), (predictions.shape, len(rows))
    if model.task == "classification":
        proba = model.predict_proba(x)
        assert proba.shape == (len(rows), len(model.class_labels))
        assert np.all((proba >= 0.0) & (proba <= 1.0))


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
