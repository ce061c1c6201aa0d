"""Predictions follow the model's own preprocessing whatever form the input takes."""

import numpy as np
import pytest

import arborvane

RNG = np.random.default_rng(0)
X = RNG.normal(size=(200, 3))
Y = (X[:, 0] > 0).astype(np.int64)


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
def test_a_table_of_new_data_is_binned_with_the_models_preprocessing(algorithm):
    model = arborvane.train(X[:100], Y[:100], algorithm=algorithm, seed=1)
    fresh = X[100:]
    assert np.array_equal(model.predict(arborvane.Table(fresh)), model.predict(fresh))
    assert np.array_equal(model.predict_proba(arborvane.Table(fresh)), model.predict_proba(fresh))
    # The training table is the model's own binning and is read as it stands.
    training = arborvane.Table(X[:100], Y[:100])
    assert np.array_equal(model.predict(training), model.predict(X[:100]))
    # A table stored sparse (every value 0 or 1) for a model whose features are numeric.
    binary = (fresh > 0).astype(np.float64)
    assert arborvane.Table(binary).kind == "sparse"
    assert np.array_equal(model.predict(arborvane.Table(binary)), model.predict(binary))


def zero_feature_inputs():
    sparse = pytest.importorskip("scipy.sparse")
    pd = pytest.importorskip("pandas")
    return [
        np.zeros((5, 0)),
        [[] for _ in range(5)],
        sparse.csr_matrix((5, 0)),
        pd.DataFrame(index=range(5)),
        arborvane.Table(np.zeros((5, 0))),
    ]


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
def test_a_model_without_features_predicts_every_row(algorithm):
    model = arborvane.train(np.zeros((10, 0)), np.array([0, 1] * 5), algorithm=algorithm)
    for x in zero_feature_inputs():
        assert model.predict(x).shape == (5,), type(x)
        assert model.predict_proba(x).shape == (5, 2), type(x)


def test_negative_zero_in_a_binary_feature_reads_as_false():
    x = (X > 0).astype(np.float64)
    model = arborvane.train(x, Y, canaries=0)
    assert np.array_equal(model.predict([[-0.0, -0.0, 1.0]]), model.predict([[0.0, 0.0, 1.0]]))
    assert np.array_equal(model.predict_proba(np.array([[-0.0, 1.0, -0.0]])),
                          model.predict_proba(np.array([[0.0, 1.0, 0.0]])))
