"""OptimizedModel: made by Model.optimize_inference, it predicts exactly as its model on every
input form, size and thread count, and answers every other question from the model."""

import concurrent.futures
import inspect
import re

import numpy as np
import pytest

import arborvane
from test_input_forms import FEATURE_FORMS


def whole(message):
    return re.escape(message) + "$"


def training_data(n=800, seed=3):
    rng = np.random.default_rng(seed)
    x = np.column_stack([
        rng.normal(size=n),
        rng.integers(0, 6, size=n).astype(np.float64),
        rng.integers(0, 4, size=n).astype(np.float64),
    ])
    signal = x[:, 0] + 0.4 * x[:, 1] - 0.7 * x[:, 2] + rng.normal(scale=0.3, size=n)
    return x, signal


MODEL_KINDS = {
    "dt-cart-regression": dict(algorithm="dt", task="regression"),
    "dt-oblivious-regression": dict(algorithm="dt", task="regression", tree_type="oblivious"),
    "dt-cart-classification": dict(algorithm="dt", task="classification"),
    "dt-id3-classification": dict(algorithm="dt", task="classification", tree_type="id3"),
    "dt-oblivious-classification": dict(algorithm="dt", task="classification", tree_type="oblivious"),
    "rf-regression": dict(algorithm="rf", task="regression", n_trees=8),
    "rf-classification": dict(algorithm="rf", task="classification", n_trees=8),
    "rf-c45-classification": dict(algorithm="rf", task="classification", tree_type="c45", n_trees=5),
    "gbm-regression": dict(algorithm="gbm", task="regression", n_trees=20),
    "gbm-classification": dict(algorithm="gbm", task="classification", n_trees=20),
    "gbm-oblivious-classification": dict(
        algorithm="gbm", task="classification", tree_type="oblivious", n_trees=20
    ),
}


def train_kind(settings):
    x, signal = training_data()
    if settings["task"] == "classification":
        classes = 2 if settings["algorithm"] == "gbm" else 3
        y = np.digitize(signal, np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1]))
    else:
        y = signal
    return arborvane.train(x, y, canaries=1, max_depth=6, seed=5, **settings)


@pytest.fixture(scope="module", params=MODEL_KINDS.values(), ids=MODEL_KINDS.keys())
def model(request):
    return train_kind(request.param)


def outcome(call):
    """The result of a call, or the type and text of what it raised."""
    try:
        return call()
    except (TypeError, ValueError) as error:
        return type(error), str(error)


def assert_same(actual, expected, boosted_single_row=False):
    if isinstance(expected, tuple):
        assert actual == expected
    elif boosted_single_row and expected.dtype == np.float64:
        # A single row adds boosted terms in another order; the last bits may differ.
        np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=1e-15)
    else:
        assert actual.dtype == expected.dtype and actual.shape == expected.shape
        assert np.array_equal(actual, expected, equal_nan=expected.dtype == np.float64)


def is_boosted(model):
    return model.algorithm == "gbm"


QUERIES = {
    "numeric": [[0.5, 2, 1], [1, 0, 3], [-4, 5, 0], [1, 1, 0]],
    "awkward": [[float("nan"), 2, 1], [float("inf"), -0.0, 3], [-float("inf"), 9, -1], [0.0, 1.5, 2]],
}


@pytest.mark.parametrize("form", FEATURE_FORMS.values(), ids=FEATURE_FORMS.keys())
@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_every_input_form_predicts_as_the_model(model, form, query):
    optimized = model.optimize_inference(physical_cores=2)
    try:
        form(query)
    except (TypeError, ValueError, OverflowError):
        pytest.skip("form cannot hold these values")
    # A fresh input per call: some forms (generators) are consumed by reading.
    for method in ("predict", "predict_proba"):
        assert_same(
            outcome(lambda: getattr(optimized, method)(form(query))),
            outcome(lambda: getattr(model, method)(form(query))),
        )


def random_rows(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(scale=2.0, size=(n, 3))
    x[:, 1] = np.round(x[:, 1] * 2)
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0])
    mask = rng.random(size=x.shape) < 0.05
    x[mask] = rng.choice(specials, size=mask.sum())
    return x


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("n", [1, 2, 255, 256, 4096, 4097])
def test_sizes_and_thread_counts(model, threads, n):
    optimized = model.optimize_inference(physical_cores=threads)
    x = random_rows(n, n)
    single = is_boosted(model) and n == 1
    for data in (x, np.asfortranarray(x), x[:, ::-1].copy()[:, ::-1], x[0] if n == 1 else x.tolist()):
        assert_same(optimized.predict(data), model.predict(data), single and model.task == "regression")
        if model.task == "classification":
            assert_same(optimized.predict_proba(data), model.predict_proba(data), single)
    table = arborvane.Table(x)  # binned otherwise than the model: predicted from its raw values
    assert_same(optimized.predict(table), model.predict(table),
                single and model.task == "regression")


def test_concurrent_callers_share_one_optimized_model(model):
    optimized = model.optimize_inference(physical_cores=2)
    inputs = [random_rows(n, n) for n in (3, 300, 5000, 1, 2000, 700)]
    expected = [optimized.predict(x) for x in inputs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            results = list(pool.map(optimized.predict, inputs))
            for got, want in zip(results, expected):
                assert np.array_equal(got, want, equal_nan=True)


def test_properties_and_documents_are_the_models(model):
    optimized = model.optimize_inference()
    names = [n for n, v in vars(arborvane.Model).items() if isinstance(v, type(arborvane.Model.task))]
    assert len(names) >= 18
    for name in names:
        assert getattr(optimized, name) == getattr(model, name) or (
            getattr(model, name) != getattr(model, name)
        ), name
        with pytest.raises(AttributeError):
            setattr(optimized, name, 1)
    for pretty in (False, True):
        assert optimized.serialize(pretty=pretty) == model.serialize(pretty=pretty)
        assert optimized.to_ir_json(pretty=pretty) == model.to_ir_json(pretty=pretty)
    restored = arborvane.Model.deserialize(optimized.serialize())
    x = random_rows(50, 1)
    assert np.array_equal(restored.predict(x), optimized.predict(x), equal_nan=True)


def test_class_without_constructor_or_model_makers(regressor):
    optimized = regressor.optimize_inference()
    with pytest.raises(TypeError):
        arborvane.OptimizedModel()
    assert not hasattr(arborvane.OptimizedModel, "deserialize")
    assert not hasattr(arborvane.OptimizedModel, "optimize_inference")
    assert str(inspect.signature(optimized.predict)) == "(x)"
    assert str(inspect.signature(optimized.predict_proba)) == "(x)"
    assert str(inspect.signature(regressor.optimize_inference)) == "(physical_cores=None)"
    with pytest.raises(AttributeError):
        optimized.extra = 1


@pytest.fixture(scope="module")
def regressor():
    return train_kind(MODEL_KINDS["gbm-regression"])


def test_physical_core_requests(regressor):
    with pytest.raises(
        ValueError,
        match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$",
    ):
        regressor.optimize_inference(physical_cores=0)
    with pytest.raises(OverflowError):
        regressor.optimize_inference(physical_cores=-1)
    with pytest.raises(TypeError, match=r"^argument 'physical_cores': "):
        regressor.optimize_inference(physical_cores="2")
    with pytest.raises(TypeError, match=r"^argument 'physical_cores': "):
        regressor.optimize_inference(physical_cores=2.0)
    x = random_rows(10, 2)
    for cores in (None, 1, 10_000):
        assert np.array_equal(regressor.optimize_inference(cores).predict(x), regressor.predict(x))


def test_prediction_errors_match_the_model(regressor):
    optimized = regressor.optimize_inference()
    for x in ([[1.0, 2.0]], np.zeros((2, 4)), [[1.0, 0.0, 0.0], [1.0]], {"f0": [1.0]}, 42):
        assert outcome(lambda: optimized.predict(x)) == outcome(lambda: regressor.predict(x))
    with pytest.raises(ValueError, match=whole("predict_proba is only available for classification models.")):
        optimized.predict_proba([[1.0, 2.0, 3.0]])
    with pytest.raises(ValueError, match=whole("Ragged inference row at index 0: expected 3 columns, found 2.")):
        optimized.predict_proba(np.zeros((1, 2)))
    assert optimized.predict(np.zeros((0, 3))).shape == (0,)
    assert optimized.predict([]).shape == (0,)
    with pytest.raises(TypeError, match=r"^predict\(\) missing required argument 'x'"):
        optimized.predict()


def test_binary_features_are_checked_on_arrays_too():
    x = np.array([[float(i), float(i % 2)] for i in range(40)])
    model = arborvane.train(x, (x[:, 0] > 20).astype(np.int64), canaries=0)
    optimized = model.optimize_inference()
    for bad in (np.array([[1.0, 0.5]]), np.array([1.0, -1.0]), np.array([[1.0, 1.0], [1.0, 2.0]])):
        assert outcome(lambda: optimized.predict(bad)) == outcome(lambda: model.predict(bad))
        assert isinstance(outcome(lambda: optimized.predict(bad)), tuple)
    negative_zero = np.array([[1.0, -0.0], [30.0, -0.0]])  # reads as false, as 0.0 does
    assert np.array_equal(optimized.predict(negative_zero), model.predict(np.abs(negative_zero)))


def test_string_labels_are_decoded_and_not_serialized():
    x, signal = training_data(300)
    labels = np.where(signal > 0, "high", "low")
    model = arborvane.train(x, labels, canaries=0, max_depth=4)
    optimized = model.optimize_inference()
    assert list(optimized.predict(x[:20])) == list(model.predict(x[:20]))
    assert optimized.predict(x[:3]).dtype.kind == "U"
    assert np.array_equal(optimized.predict_proba(x), model.predict_proba(x))
    with pytest.raises(ValueError, match=whole("Serialization is not supported for models trained with string class labels.")):
        optimized.serialize()
    with pytest.raises(ValueError, match=whole("IR export is not supported for models trained with string class labels.")):
        optimized.to_ir_json()


def test_sparse_input_on_a_binary_model():
    sparse = pytest.importorskip("scipy.sparse")
    dense = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.0, 0.0]] * 10)
    model = arborvane.train(dense, np.array([1, 0, 1, 0] * 10), canaries=0, algorithm="rf", n_trees=4)
    optimized = model.optimize_inference()
    matrix = sparse.csr_matrix(dense)
    assert np.array_equal(optimized.predict(matrix), model.predict(matrix))
    assert np.array_equal(optimized.predict_proba(matrix), model.predict_proba(matrix))
    # A table of binary features stores them bit-packed or sparse; its bins are read as they are.
    table = arborvane.Table(dense)
    assert table.kind == "sparse"
    assert np.array_equal(optimized.predict_proba(table), model.predict_proba(table))


def test_polars_lazy_frames_are_predicted_in_windows():
    pl = pytest.importorskip("polars")
    x = random_rows(25000, 9)
    model = train_kind(MODEL_KINDS["rf-classification"])
    optimized = model.optimize_inference(2)
    lazy = pl.DataFrame(x, schema=["a", "b", "c"]).lazy()
    assert np.array_equal(optimized.predict(lazy), model.predict(x))
    assert np.array_equal(optimized.predict_proba(lazy), model.predict_proba(x))
    empty = pl.DataFrame(x[:0], schema=["a", "b", "c"]).lazy()
    assert optimized.predict(empty).shape == (0,)
    assert optimized.predict_proba(empty).shape == (0, 3)
