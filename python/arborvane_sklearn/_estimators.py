"""scikit-learn estimators over arborvane.train()."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

import arborvane

from ._document import split_importances


class _ArborvaneEstimator(BaseEstimator):
    """Shared parameters, fitting and prediction plumbing of both estimators.

    The parameters are ``arborvane.train()``'s settings with the same names and defaults
    (``task`` is fixed by the estimator), plus ``importance_type`` for
    ``feature_importances_`` and ``optimize`` to predict through an ``OptimizedModel``.
    """

    _task = None

    def __init__(self, algorithm="dt", tree_type="cart", criterion="auto", canaries=2,
                 bins=None, physical_cores=None, max_depth=None, min_samples_split=None,
                 min_samples_leaf=None, n_trees=None, max_features=None, seed=None,
                 compute_oob=False, learning_rate=None, bootstrap=False,
                 top_gradient_fraction=None, other_gradient_fraction=None,
                 importance_type="gain", optimize=False):
        self.algorithm = algorithm
        self.tree_type = tree_type
        self.criterion = criterion
        self.canaries = canaries
        self.bins = bins
        self.physical_cores = physical_cores
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.n_trees = n_trees
        self.max_features = max_features
        self.seed = seed
        self.compute_oob = compute_oob
        self.learning_rate = learning_rate
        self.bootstrap = bootstrap
        self.top_gradient_fraction = top_gradient_fraction
        self.other_gradient_fraction = other_gradient_fraction
        self.importance_type = importance_type
        self.optimize = optimize

    def _train(self, x, y):
        return arborvane.train(
            x, y, algorithm=self.algorithm, task=self._task, tree_type=self.tree_type,
            criterion=self.criterion, canaries=self.canaries, bins=self.bins,
            physical_cores=self.physical_cores, max_depth=self.max_depth,
            min_samples_split=self.min_samples_split, min_samples_leaf=self.min_samples_leaf,
            n_trees=self.n_trees, max_features=self.max_features, seed=self.seed,
            compute_oob=self.compute_oob, learning_rate=self.learning_rate,
            bootstrap=self.bootstrap, top_gradient_fraction=self.top_gradient_fraction,
            other_gradient_fraction=self.other_gradient_fraction)

    def _models(self):
        return self.model_ if isinstance(self.model_, list) else [self.model_]

    def _set_predictors(self):
        # Lowered once per fit (and per unpickling, see __setstate__), never per call.
        if not self.optimize:
            self._predictors = None
            return
        if not hasattr(arborvane.Model, "optimize_inference"):
            raise NotImplementedError(
                "optimize=True needs arborvane.Model.optimize_inference, which this build of "
                "arborvane does not provide.")
        self._predictors = [model.optimize_inference(physical_cores=self.physical_cores)
                            for model in self._models()]

    def _predict_with(self):
        return self._predictors if self._predictors is not None else self._models()

    def _validated(self, x):
        check_is_fitted(self)
        return validate_data(self, x, reset=False, dtype=np.float64, order="C")

    def __getstate__(self):
        # Optimized models are rebuilt from the plain ones after unpickling, on the cores of
        # the machine that loads them.
        state = dict(super().__getstate__())  # the base may hand out __dict__ itself
        state.pop("_predictors", None)
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        if "model_" in state:
            self._set_predictors()

    @property
    def feature_importances_(self):
        """Total split gain per feature over every tree, normalized to sum to 1;
        with ``importance_type="split"`` the number of splits on each feature instead."""
        check_is_fitted(self)
        return split_importances(self._models(), self.importance_type)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        tags.input_tags.sparse = False
        return tags


class ArborvaneClassifier(ClassifierMixin, _ArborvaneEstimator):
    """A decision tree, random forest or boosted ensemble for classification.

    Fitted attributes: ``model_`` (the ``arborvane.Model``), ``classes_``,
    ``n_features_in_``, ``feature_names_in_`` (when X has column names) and
    ``feature_importances_``.

    Classes are numbered in sorted order before training, so any labels scikit-learn accepts
    work and ``predict_proba`` columns follow ``classes_``. Boosting learns two classes; with
    ``algorithm="gbm"`` and more classes the classifier trains one binary boosted model per
    class (one-vs-rest: that class against the rest) and ``model_`` is the list of them in
    ``classes_`` order. Their probabilities of the class are normalized to sum to 1 per row.
    """

    _task = "classification"

    def fit(self, X, y):
        X, y = validate_data(self, X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, codes = np.unique(y, return_inverse=True)
        codes = codes.astype(np.int64)
        if self.algorithm == "gbm" and len(self.classes_) > 2:
            self.model_ = [self._train(X, (codes == k).astype(np.int64))
                           for k in range(len(self.classes_))]
        else:
            self.model_ = self._train(X, codes)
        self._set_predictors()
        return self

    def predict_proba(self, X):
        X = self._validated(X)
        predictors = self._predict_with()
        if not isinstance(self.model_, list):
            return predictors[0].predict_proba(X)
        scores = np.column_stack([p.predict_proba(X)[:, 1] for p in predictors])
        totals = scores.sum(axis=1, keepdims=True)
        # Every class model may call a far-out row "not mine"; it then gets no preference.
        return np.divide(scores, totals, out=np.full_like(scores, 1.0 / scores.shape[1]),
                         where=totals > 0)

    def predict(self, X):
        if isinstance(getattr(self, "model_", None), list):
            return self.classes_[np.argmax(self.predict_proba(X), axis=1)]
        X = self._validated(X)
        codes = self._predict_with()[0].predict(X)
        return self.classes_[codes.astype(np.intp)]


class ArborvaneRegressor(RegressorMixin, _ArborvaneEstimator):
    """A decision tree, random forest or boosted ensemble for regression.

    Fitted attributes: ``model_`` (the ``arborvane.Model``), ``n_features_in_``,
    ``feature_names_in_`` (when X has column names) and ``feature_importances_``.
    """

    _task = "regression"

    def fit(self, X, y):
        X, y = validate_data(self, X, y, dtype=np.float64, order="C", y_numeric=True)
        self.model_ = self._train(X, np.asarray(y, dtype=np.float64))
        self._set_predictors()
        return self

    def predict(self, X):
        X = self._validated(X)
        return self._predict_with()[0].predict(X)
