import json

import numpy as np
import pytest

import arborvane

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import matplotlib.pyplot as plt  # noqa: E402

from arborvane_sklearn import (  # noqa: E402
    ArborvaneClassifier,
    ArborvaneRegressor,
    plot_importance,
    plot_tree,
)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 3))
    x[:, 2] = (x[:, 2] > 0).astype(np.float64)
    y = (x[:, 0] + x[:, 2] > 0.5).astype(np.int64)
    return x, y


def texts(ax):
    return [t.get_text() for t in ax.texts]


def document_leaf_samples(model, tree_index):
    tree = json.loads(model.serialize())["model"]["trees"][tree_index]
    if tree["representation"] == "node_tree":
        return sorted(n["stats"]["sample_count"] for n in tree["nodes"] if n["kind"] == "leaf")
    return sorted(leaf["stats"]["sample_count"] for leaf in tree["leaves"])


@pytest.mark.parametrize("options", [
    {"tree_type": "cart", "max_depth": 3},
    {"tree_type": "oblivious", "max_depth": 2},
    {"algorithm": "gbm", "task": "regression", "n_trees": 3, "max_depth": 2, "canaries": 0},
])
def test_plot_tree_draws_every_split_and_leaf(data, options):
    x, y = data
    target = x[:, 0] * 2.0 if options.get("task") == "regression" else y
    model = arborvane.train(x, target, **options)
    tree_index = model.tree_count - 1
    ax = plot_tree(model, tree_index=tree_index)
    assert isinstance(ax, matplotlib.axes.Axes)
    drawn = texts(ax)
    leaves = [t for t in drawn if t.startswith(("class ", "value = "))]
    samples = sorted(int(t.split("samples = ")[1]) for t in leaves)
    assert samples == document_leaf_samples(model, tree_index)
    # Numeric splits show the bound on both edges, binary ones their two values.
    bounds = [t for t in drawn if t.startswith("≤ ")]
    assert all(f"> {b[2:]}" in drawn for b in bounds)
    assert bounds or {"0", "1"} <= set(drawn)
    splits = [t for t in drawn if t.split("\n")[0] in {"f0", "f1", "f2"}]
    assert len(splits) == len(leaves) - 1


def test_plot_tree_on_estimator_uses_frame_names_and_classes(data):
    x, y = data
    frame = pd.DataFrame(x, columns=["width", "height", "lid"])
    clf = ArborvaneClassifier(tree_type="c45", max_depth=2, bins=4).fit(
        frame, np.array(["closed", "open"])[y])
    fig, ax = plt.subplots()
    assert plot_tree(clf, ax=ax) is ax
    drawn = texts(ax)
    assert {"width", "lid"} & {t.split("\n")[0] for t in drawn}
    assert any(t.startswith("class open") for t in drawn)
    assert any(t.startswith("class closed") for t in drawn)
    assert "other" in drawn  # the leaf of rows no multiway branch took


def test_plot_tree_refusals(data):
    x, y = data
    model = arborvane.train(x, y, max_depth=2)
    with pytest.raises(IndexError, match="tree_index 1 is out of range for a model of 1 trees"):
        plot_tree(model, tree_index=1)
    labels = np.array(["a", "b", "c"])[(x[:, 0] > 0).astype(int) + (x[:, 1] > 1)]
    ovr = ArborvaneClassifier(algorithm="gbm", n_trees=3).fit(x, labels)
    with pytest.raises(ValueError, match="one model per class"):
        plot_tree(ovr)
    assert plot_tree(ovr.model_[0]) is not None


def test_plot_tree_cuts_at_max_depth(data):
    x, y = data
    model = arborvane.train(x, y, canaries=0, max_depth=6)
    drawn = texts(plot_tree(model, max_depth=1))
    assert sum(t.startswith("…") for t in drawn) >= 1
    assert len([t for t in drawn if "samples" in t]) <= 3


def test_plot_importance_bars_follow_the_importances(data):
    x, y = data
    reg = ArborvaneRegressor(algorithm="rf", n_trees=5, max_features="all").fit(
        pd.DataFrame(x, columns=["a", "b", "c"]), x[:, 0] + 0.2 * x[:, 2])
    ax = plot_importance(reg)
    widths = [bar.get_width() for bar in ax.patches]
    assert widths == sorted(reg.feature_importances_, reverse=True)
    labels = [label.get_text() for label in ax.get_yticklabels()]
    assert labels[0] == "a" and sorted(labels) == ["a", "b", "c"]
    counted = plot_importance(reg.model_, importance_type="split", max_features=2)
    assert [label.get_text() for label in counted.get_yticklabels()][0] in {"f0", "f1", "f2"}
    assert len(counted.patches) == 2
