"""arborvane with scikit-learn, pickle and matplotlib.

Fits ArborvaneClassifier in a scikit-learn pipeline with a grid search on the breast cancer
data bundled with scikit-learn, cross-validates a regressor on the diabetes data, pickles the
fitted search and a plain model, and draws a tree and the feature importances into
examples/images/.
"""

import pickle
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_diabetes  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import arborvane  # noqa: E402
from arborvane_sklearn import (  # noqa: E402
    ArborvaneClassifier,
    ArborvaneRegressor,
    plot_importance,
    plot_tree,
)

IMAGES = Path(__file__).resolve().parent / "images"


def main():
    cancer = load_breast_cancer(as_frame=True)
    x_train, x_test, y_train, y_test = train_test_split(
        cancer.data, cancer.target_names[cancer.target], test_size=0.3, random_state=0,
        stratify=cancer.target)

    search = GridSearchCV(
        make_pipeline(StandardScaler(), ArborvaneClassifier(seed=0)),
        {"arborvaneclassifier__algorithm": ["dt", "rf"],
         "arborvaneclassifier__max_depth": [3, 6]},
        cv=5, n_jobs=2,
    ).fit(x_train, y_train)
    print(f"best of the grid: {search.best_params_} "
          f"(cross-validated accuracy {search.best_score_:.3f})")
    print(f"held-out accuracy: {search.score(x_test, y_test):.3f}")

    diabetes = load_diabetes()
    scores = cross_val_score(ArborvaneRegressor(algorithm="rf", n_trees=100, seed=0),
                             diabetes.data, diabetes.target, cv=5)
    print(f"diabetes forest, 5-fold R²: {np.round(scores, 3).tolist()}")

    # Pickles carry everything, string labels included: the search, or a plain model.
    restored = pickle.loads(pickle.dumps(search))
    assert (restored.predict(x_test) == search.predict(x_test)).all()
    model = arborvane.train(x_train, np.asarray(y_train), max_depth=3)
    print(f"{model!r} -> {pickle.loads(pickle.dumps(model))!r}")

    IMAGES.mkdir(exist_ok=True)
    tree = ArborvaneClassifier(max_depth=3).fit(x_train, y_train)
    ax = plot_tree(tree)
    ax.figure.savefig(IMAGES / "tree.png", dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    forest = ArborvaneClassifier(algorithm="rf", n_trees=100, seed=0).fit(x_train, y_train)
    ax = plot_importance(forest, max_features=12)
    ax.figure.savefig(IMAGES / "importance.png", dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    print(f"wrote {IMAGES / 'tree.png'} and {IMAGES / 'importance.png'}")


if __name__ == "__main__":
    main()
