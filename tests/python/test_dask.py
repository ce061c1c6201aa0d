import os
import pickle
import signal

import numpy as np
import pytest

import arborvane

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

import arborvane_dask  # noqa: E402
from arborvane_dask._targets import prepare_targets  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # Two worker processes, as on a cluster: models and tables really cross process bounds.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def state(model):
    """(version, document, string labels): everything a model is, compared byte for byte."""
    _, (value,) = model.__reduce__()
    return value


def features(n=240, n_features=5, seed=0):
    return np.random.default_rng(seed).normal(size=(n, n_features))


def targets(kind, x):
    noisy = x[:, 0] + 0.5 * x[:, 1] + np.random.default_rng(1).normal(scale=0.5, size=len(x))
    if kind == "regression":
        return noisy
    if kind == "integers":
        return np.digitize(noisy, [-0.5, 0.5]).astype(np.int64)
    return pd.Series(np.array(["low", "mid", "high"])[np.digitize(noisy, [-0.5, 0.5])])


def with_missing(x):
    x = x.copy()
    x[::7, 1] = np.nan
    x[::11, 3] = np.inf
    return x


def as_sparse(x):
    sparse = pytest.importorskip("scipy.sparse")
    return sparse.csr_matrix((x > 0.3).astype(np.float64))


# (targets, features transform, train() settings, block size): the block sizes leave a short
# last block, and one is larger than the forest.
FORESTS = {
    "classification": ("integers", None, dict(n_trees=7, seed=3, max_depth=4), 2),
    "string labels": ("strings", None, dict(n_trees=5, seed=9, criterion="entropy",
                                            max_features=2, min_samples_split=12), 2),
    "regression": ("regression", None, dict(n_trees=5, seed=11, max_features="all",
                                            min_samples_leaf=5), 3),
    "median, default seed": ("regression", None, dict(n_trees=4, criterion="median",
                                                      max_depth=3), 1),
    "randomized": ("integers", None, dict(n_trees=6, seed=2**64 - 1,
                                          tree_type="randomized", bins=16), 4),
    "oblivious": ("regression", None, dict(n_trees=3, seed=5, tree_type="oblivious"), 10),
    "missing values": ("integers", with_missing, dict(n_trees=5, seed=4, max_depth=5), 2),
    "sparse binary": ("regression", as_sparse, dict(n_trees=4, seed=6), 3),
}


@pytest.mark.parametrize("name", FORESTS)
def test_forest_is_the_one_machine_forest(client, name):
    kind, transform, settings, block_size = FORESTS[name]
    x = features()
    y = targets(kind, x)
    if transform is not None:
        x = transform(x)
    local = arborvane.train(x, y, algorithm="rf", **settings)
    grown = arborvane_dask.train_forest(client, x, y, block_size=block_size, **settings)
    assert state(grown) == state(local)
    if kind != "strings":
        assert grown.serialize() == local.serialize()
    assert grown.n_trees == settings["n_trees"] and grown.seed == settings.get("seed")


def test_forest_from_dask_collections_and_from_a_table(client):
    x = features()
    y = targets("integers", x)
    local = arborvane.train(x, y, algorithm="rf", n_trees=4, seed=1, max_depth=3)
    from_dask = arborvane_dask.train_forest(
        client, da.from_array(x, chunks=(100, 5)), da.from_array(y, chunks=100),
        n_trees=4, seed=1, max_depth=3)
    table = arborvane.Table(x, y)
    from_table = arborvane_dask.train_forest(client, table, n_trees=4, seed=1, max_depth=3)
    assert from_dask.serialize() == local.serialize()
    assert from_table.serialize() == arborvane.train(
        table, algorithm="rf", n_trees=4, seed=1, max_depth=3).serialize()


@pytest.mark.parametrize("y_kind, settings", [
    ("integers", dict(tree_type="oak")),
    ("integers", dict(max_depth=0)),
    ("integers", dict(n_trees=0)),
    ("integers", dict(max_features=0)),
    ("integers", dict(bins=0)),
    ("integers", dict(max_depth="deep")),
    ("regression", dict(criterion="gini")),
    ("strings", dict(task="regression")),
    ("none", dict()),
])
def test_refusals_are_those_of_train(client, y_kind, settings):
    x = features(n=40)
    y = None if y_kind == "none" else targets(y_kind, x)
    with pytest.raises(Exception) as expected:
        arborvane.train(x, y, algorithm="rf", **settings)
    with pytest.raises(type(expected.value)) as raised:
        arborvane_dask.train_forest(client, x, y, **settings)
    assert str(raised.value) == str(expected.value)


def test_out_of_bag_score_and_bad_block_sizes_are_refused(client):
    x = features(n=40)
    y = targets("integers", x)
    with pytest.raises(ValueError, match="^compute_oob=True is not supported when the forest"):
        arborvane_dask.train_forest(client, x, y, n_trees=2, compute_oob=True)
    with pytest.raises(ValueError, match=r"^block_size must be a positive integer\. Received 0\.$"):
        arborvane_dask.train_forest(client, x, y, n_trees=2, block_size=0)


# Every form of y that decides the task or carries string labels, read as train() reads it.
TARGET_FORMS = {
    "int64 array": lambda: np.array([0, 1, 1, 0, 2, 1]),
    "float array of classes": lambda: np.array([0.0, 1.0, 1.0, 0.0, 1.0, 0.0]),
    "bool array": lambda: np.array([True, False, True, True, False, False]),
    "int32 column": lambda: np.array([[1], [0], [1], [1], [0], [0]], dtype=np.int32),
    "str array": lambda: np.array(["b", "a", "b", "c", "a", "b"]),
    "str column": lambda: np.array([["b"], ["a"], ["b"], ["c"], ["a"], ["b"]]),
    "list of str": lambda: ["b", "a", "b", "c", "a", "b"],
    "tuple of ints": lambda: (1, 0, 1, 1, 0, 0),
    "list of floats": lambda: [0.5, 1.0, 2.0, 0.0, 1.5, 3.0],
    "pandas str": lambda: pd.Series(["x", "y", "x", "x", "z", "y"]),
    "pandas int": lambda: pd.Series([3, 1, 3, 2, 1, 1]),
    "pandas float": lambda: pd.Series([0.5, 1.0, 2.0, 0.0, 1.5, 3.0]),
    "pyarrow str": lambda: pytest.importorskip("pyarrow").array(["q", "r", "q", "q", "r", "s"]),
    "pyarrow int": lambda: pytest.importorskip("pyarrow").array([1, 2, 1, 1, 2, 3]),
    "polars int": lambda: pytest.importorskip("polars").Series([1, 2, 1, 1, 2, 3]),
}


@pytest.mark.parametrize("form", TARGET_FORMS)
def test_targets_are_read_as_train_reads_them(form):
    y = TARGET_FORMS[form]()
    x = features(n=6, n_features=2)
    model = arborvane.train(x, y, max_depth=1, canaries=0)
    task, values, labels = prepare_targets(y, "auto")
    assert task == model.task
    if labels is None:
        assert model.class_labels is None or not isinstance(model.class_labels[0], str)
        assert values is y
    else:
        assert labels == model.class_labels
        table_model = arborvane.train(arborvane.Table(x, values), task=task, max_depth=1)
        assert table_model.predict(x).tolist() == [
            labels.index(label) for label in model.predict(x)]


def test_integer_labels_a_float_cannot_hold_are_refused_as_train_refuses_them(client):
    x = features(n=4, n_features=2)
    y = np.array([0, 2**53 + 1, 0, 1], dtype=np.int64)
    with pytest.raises(ValueError) as expected:
        arborvane.train(x, y, algorithm="rf")
    with pytest.raises(ValueError) as raised:
        arborvane_dask.train_forest(client, x, y)
    assert str(raised.value) == str(expected.value)


@pytest.fixture(scope="module")
def models():
    x = features(n=300)
    return x, {
        "strings": arborvane.train(x, targets("strings", x), algorithm="rf", n_trees=8, seed=1),
        "regression": arborvane.train(x, targets("regression", x), algorithm="gbm", n_trees=8),
    }


def as_collection(kind, x):
    if kind == "array":
        # Columns split over blocks too: each block must still see whole rows.
        return da.from_array(x, chunks=(70, 3))
    return dd.from_pandas(pd.DataFrame(x, columns=[f"f{i}" for i in range(x.shape[1])],
                                       index=np.arange(1000, 1000 + len(x))), npartitions=4)


@pytest.mark.parametrize("optimized", [False, True], ids=["Model", "OptimizedModel"])
@pytest.mark.parametrize("collection", ["array", "frame"])
@pytest.mark.parametrize("task", ["strings", "regression"])
def test_predictions_equal_local_ones(client, models, task, collection, optimized):
    x, trained = models
    model = trained[task]
    if optimized:
        model = model.optimize_inference(physical_cores=1)
    data = as_collection(collection, x)
    result = arborvane_dask.predict(model, data)
    computed = client.compute(result).result()
    expected = model.predict(x)
    if collection == "frame":
        assert isinstance(result, dd.Series)
        assert computed.index.tolist() == list(range(1000, 1000 + len(x)))
    else:
        assert isinstance(result, da.Array) and result.chunks[0] == data.chunks[0]
    np.testing.assert_array_equal(np.asarray(computed), expected)
    if task == "strings":
        proba = arborvane_dask.predict_proba(model, data)
        computed = client.compute(proba).result()
        if collection == "frame":
            assert computed.columns.tolist() == list(model.class_labels)
        np.testing.assert_array_equal(np.asarray(computed), model.predict_proba(x))
    else:
        with pytest.raises(ValueError) as expected_error:
            model.predict_proba(x)
        with pytest.raises(ValueError) as raised:
            arborvane_dask.predict_proba(model, data)
        assert str(raised.value) == str(expected_error.value)


def test_the_model_is_in_the_graph_once(models):
    x, trained = models
    model = trained["strings"]
    for collection in ("array", "frame"):
        graph = dict(arborvane_dask.predict(model, as_collection(collection, x))
                     .__dask_graph__())
        assert len(pickle.dumps(graph)) < 1.5 * len(pickle.dumps(model))


@pytest.mark.parametrize("data, error", [
    (np.zeros((3, 2)), TypeError),
    (da.zeros((4,), chunks=2), ValueError),
])
def test_prediction_refuses_what_is_not_a_dask_table(models, data, error):
    _, trained = models
    with pytest.raises(error):
        arborvane_dask.predict(trained["strings"], data)
    with pytest.raises(TypeError, match="^model must be an arborvane.Model"):
        arborvane_dask.predict("model", da.zeros((4, 2), chunks=2))


def _die_once(flag):
    """Makes the first tree a worker finishes after this call kill its process, on whichever
    worker removes `flag` first."""
    import arborvane_dask._forest as forest

    original = forest.tree_record

    def dying(model):
        try:
            os.remove(flag)
        except FileNotFoundError:
            return original(model)
        os.kill(os.getpid(), signal.SIGKILL)

    forest.tree_record = dying
    forest._original_tree_record = original


def _restore():
    import arborvane_dask._forest as forest

    forest.tree_record = getattr(forest, "_original_tree_record", forest.tree_record)


def test_a_worker_dying_mid_run_changes_nothing(client, tmp_path):
    x = features(n=400)
    y = targets("integers", x)
    settings = dict(n_trees=12, seed=8, max_depth=6)
    flag = tmp_path / "die-once"
    flag.touch()
    before = set(client.run(os.getpid).values())
    client.run(_die_once, str(flag))
    try:
        grown = arborvane_dask.train_forest(client, x, y, block_size=3, **settings)
    finally:
        client.wait_for_workers(2, timeout=60)
        client.run(_restore)
    assert not flag.exists()
    assert len(before - set(client.run(os.getpid).values())) == 1
    assert grown.serialize() == arborvane.train(x, y, algorithm="rf", **settings).serialize()
