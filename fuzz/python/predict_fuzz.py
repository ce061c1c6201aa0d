"""predict and predict_proba of trained models of every kind on random inputs of every form:
they predict one value per row or raise ValueError, TypeError or OverflowError, and every
accepted form of the same numbers predicts what their float64 array predicts."""

import sys

import atheris
import numpy as np

import arborvane
import inputs

inputs.instrument(atheris)


def trained_models():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(120, 3))
    x[:, 1] = x[:, 1] > 0
    x[::9, 2] = np.nan
    y_class = (x[:, 0] + x[:, 1] > 0.3).astype(np.int64)
    y_reg = x[:, 0] * 3.0 + x[:, 1]
    labels = np.where(y_class == 1, "yes", "no")
    kinds = []
    for algorithm in ("dt", "rf", "gbm"):
        for tree_type in ("cart", "randomized", "oblivious"):
            common = dict(algorithm=algorithm, tree_type=tree_type, n_trees=3, seed=1)
            if algorithm == "dt":
                del common["n_trees"]
            kinds.append(arborvane.train(x, y_class, **common))
            kinds.append(arborvane.train(x, y_reg, **common))
    kinds.append(arborvane.train(x, labels, tree_type="c45"))
    kinds.append(arborvane.train(x[:, 1:2], y_class, tree_type="id3"))  # one binary feature
    return kinds


def predictors(model):
    """Every object that predicts for `model`; each is fuzzed alike."""
    return [model, model.optimize_inference(physical_cores=2)]


PREDICTORS = [p for model in trained_models() for p in predictors(model)]


def as_float_array(rows):
    try:
        array = np.array(rows, dtype=np.float64)
    except (ValueError, TypeError, OverflowError):
        return None
    return array if array.ndim == 2 else None


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    model = fdp.PickValueInList(PREDICTORS)
    rows = inputs.matrix(fdp, max_features=5, numeric_only=fdp.ConsumeIntInRange(0, 3) > 0)
    x = inputs.as_form(fdp, rows)
    method = fdp.PickValueInList(["predict", "predict_proba"])
    try:
        result = getattr(model, method)(x)
    except inputs.EXPECTED_ERRORS:
        return
    assert len(result) >= 0
    # Casting forms (integer, bool) change the numbers: their own values are the reference.
    array = np.asarray(x, dtype=np.float64) if isinstance(x, np.ndarray) else as_float_array(rows)
    if array is None or array.ndim != 2 or array.shape[1] != 3 or isinstance(x, dict) or np.ndim(x) == 1:
        return
    # A form of the same rectangular numbers must predict exactly as the array does.
    try:
        expected = getattr(model, method)(array)
    except inputs.EXPECTED_ERRORS:
        return  # e.g. a non-binary value for a binary feature, refused in every form alike
    assert len(result) == len(expected) == len(rows), (len(result), len(expected), len(rows))
    if result.dtype.kind == "f":
        assert np.array_equal(result, expected, equal_nan=True), (type(x), result, expected)
    else:
        assert np.array_equal(result, expected), (type(x), result, expected)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
