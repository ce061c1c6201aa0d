import inspect
import pickle

import numpy as np
import pytest

import arborvane

sklearn = pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from arborvane_sklearn import (  # noqa: E402
    ArborvaneClassifier,
    ArborvaneRegressor,
    expected_failed_checks,
)

HAS_OPTIMIZE = hasattr(arborvane.Model, "optimize_inference")


@parametrize_with_checks(
    [ArborvaneClassifier(), ArborvaneRegressor(),
     # More than two classes make boosting train one model per class.
     ArborvaneClassifier(algorithm="gbm", n_trees=10)],
    expected_failed_checks=expected_failed_checks,
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 4))
    y = np.where(x[:, 1] > 0.4, "high", np.where(x[:, 1] < -0.4, "low", "mid"))
    return x, y, 3.0 * x[:, 1] + 0.5 * x[:, 3] + 0.1 * rng.normal(size=400)


def test_parameters_are_train_settings_with_the_same_defaults():
    train = inspect.signature(arborvane.train).parameters
    expected = {name: p.default for name, p in train.items() if name not in ("x", "y", "task")}
    expected.update(importance_type="gain", optimize=False)
    for estimator in (ArborvaneClassifier(), ArborvaneRegressor()):
        assert estimator.get_params() == expected


@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_classifier_predicts_as_its_model_with_classes_in_sorted_order(data, algorithm):
    x, y, _ = data
    clf = ArborvaneClassifier(algorithm=algorithm, n_trees=5, seed=2, max_depth=4).fit(x, y)
    assert list(clf.classes_) == ["high", "low", "mid"]
    codes = np.searchsorted(clf.classes_, y)
    model = arborvane.train(x, codes, algorithm=algorithm, n_trees=5, seed=2, max_depth=4)
    assert np.array_equal(clf.model_.predict_proba(x), model.predict_proba(x))
    assert np.array_equal(clf.predict(x), clf.classes_[model.predict(x).astype(int)])
    assert np.array_equal(clf.predict_proba(x), model.predict_proba(x))
    assert clf.score(x, y) > 0.9


def test_boosted_multiclass_is_one_versus_rest(data):
    x, y, _ = data
    clf = ArborvaneClassifier(algorithm="gbm", n_trees=20, canaries=0, max_depth=3).fit(x, y)
    assert isinstance(clf.model_, list) and len(clf.model_) == 3
    scores = np.column_stack([
        m.predict_proba(x)[:, 1] for m in clf.model_])
    proba = clf.predict_proba(x)
    assert np.allclose(proba, scores / scores.sum(axis=1, keepdims=True))
    assert np.allclose(proba.sum(axis=1), 1.0)
    assert np.array_equal(clf.predict(x), clf.classes_[np.argmax(proba, axis=1)])
    assert clf.score(x, y) > 0.9
    # Each class model is that class against the rest.
    own = arborvane.train(x, (y == "low").astype(np.int64), algorithm="gbm", n_trees=20,
                          canaries=0, max_depth=3)
    assert own.serialize() == clf.model_[1].serialize()
    restored = pickle.loads(pickle.dumps(clf))
    assert np.array_equal(restored.predict_proba(x), proba)


def test_two_classes_with_boosting_use_one_model(data):
    x, y, _ = data
    clf = ArborvaneClassifier(algorithm="gbm", n_trees=5).fit(x, y == "high")
    assert isinstance(clf.model_, arborvane.Model)
    assert clf.predict(x).dtype == bool


def test_feature_importances_follow_split_gains(data):
    x, y, target = data
    for estimator in (ArborvaneClassifier(max_depth=3), ArborvaneRegressor(max_depth=3),
                      ArborvaneRegressor(tree_type="oblivious", max_depth=3),
                      ArborvaneClassifier(algorithm="gbm", n_trees=5, canaries=0),
                      ArborvaneRegressor(algorithm="rf", n_trees=5, max_features="all")):
        labels = target if isinstance(estimator, ArborvaneRegressor) else y
        fitted = estimator.fit(x, labels)
        gains = fitted.feature_importances_
        assert gains.shape == (4,) and np.isclose(gains.sum(), 1.0)
        assert np.argmax(gains) == 1  # the feature the targets are made of
        counts = fitted.set_params(importance_type="split").feature_importances_
        assert np.isclose(counts.sum(), 1.0) and np.all(counts >= 0)


def test_split_importances_count_splits_per_feature():
    # A stump on feature 2: one split, all the gain.
    x = np.column_stack([np.zeros(20), np.arange(20.0) % 3, np.arange(20.0)])
    y = (np.arange(20) >= 10).astype(int)
    for importance_type in ("gain", "split"):
        clf = ArborvaneClassifier(canaries=0, importance_type=importance_type).fit(x, y)
        assert np.array_equal(clf.feature_importances_, [0.0, 0.0, 1.0])
    with pytest.raises(ValueError, match="importance_type must be 'gain' or 'split'"):
        clf.set_params(importance_type="cover").feature_importances_


def test_frames_record_feature_names(data):
    x, _, target = data
    frame = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    reg = ArborvaneRegressor(max_depth=4).fit(frame, target)
    assert list(reg.feature_names_in_) == ["a", "b", "c", "d"]
    assert reg.n_features_in_ == 4
    assert np.array_equal(reg.predict(frame), reg.model_.predict(x))


def test_pipeline_grid_search_and_cross_validation(data):
    x, y, target = data
    pipeline = make_pipeline(StandardScaler(), ArborvaneClassifier(seed=1))
    search = GridSearchCV(
        pipeline,
        {"arborvaneclassifier__algorithm": ["dt", "rf"],
         "arborvaneclassifier__max_depth": [1, 3]},
        cv=3, n_jobs=2,
    ).fit(x, y)
    assert search.best_score_ > 0.85
    assert search.best_params_["arborvaneclassifier__max_depth"] == 3  # one split cannot tell three classes
    assert len(search.cv_results_["params"]) == 4
    assert search.predict(x[:5]).dtype == y.dtype
    scores = cross_val_score(ArborvaneRegressor(algorithm="rf", n_trees=10, seed=0), x, target,
                             cv=3)
    assert scores.shape == (3,) and scores.min() > 0.7
    fitted = clone(search.best_estimator_).fit(x, y)
    assert np.array_equal(pickle.loads(pickle.dumps(fitted)).predict(x), fitted.predict(x))


@pytest.mark.skipif(not HAS_OPTIMIZE, reason="this arborvane has no Model.optimize_inference")
def test_optimize_predicts_through_optimized_models(data):
    x, y, target = data
    for estimator, labels in ((ArborvaneClassifier(algorithm="rf", n_trees=5), y),
                              (ArborvaneClassifier(algorithm="gbm", n_trees=5), y),
                              (ArborvaneRegressor(algorithm="gbm", n_trees=5), target)):
        plain = clone(estimator).fit(x, labels)
        fast = clone(estimator).set_params(optimize=True).fit(x, labels)
        assert np.array_equal(fast.predict(x), plain.predict(x))
        assert all(type(p).__name__ == "OptimizedModel" for p in fast._predictors)
        assert np.array_equal(pickle.loads(pickle.dumps(fast)).predict(x), plain.predict(x))


@pytest.mark.skipif(HAS_OPTIMIZE, reason="this arborvane has Model.optimize_inference")
def test_optimize_without_an_optimizing_arborvane_says_so(data):
    x, _, target = data
    with pytest.raises(NotImplementedError, match="optimize=True needs arborvane.Model"):
        ArborvaneRegressor(optimize=True).fit(x, target)
