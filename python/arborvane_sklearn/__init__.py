"""scikit-learn estimators and matplotlib plots for arborvane models.

``ArborvaneClassifier`` and ``ArborvaneRegressor`` drop into pipelines, grid searches and
cross-validation; ``plot_tree`` and ``plot_importance`` draw a model's trees and feature
importances. scikit-learn and matplotlib are optional extras: ``pip install ".[sklearn]"``.
"""

from ._checks import expected_failed_checks
from ._plotting import plot_importance, plot_tree

__all__ = ["ArborvaneClassifier", "ArborvaneRegressor", "expected_failed_checks",
           "plot_importance", "plot_tree"]


def __getattr__(name):
    # The estimators import scikit-learn; the plots need only matplotlib.
    if name in ("ArborvaneClassifier", "ArborvaneRegressor"):
        from . import _estimators
        return getattr(_estimators, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
