import copy
import pickle
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import arborvane

joblib = pytest.importorskip("joblib")
sparse = pytest.importorskip("scipy.sparse")


def whole(message):
    return re.escape(message) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(300, 5))
    x[:, 4] = (x[:, 4] > 0).astype(np.float64)  # a binary column beside numeric ones
    y_c = (x[:, 0] + 0.5 * x[:, 1] * x[:, 4] > 0).astype(np.int64)
    y_r = 2.0 * x[:, 0] + x[:, 1] ** 2 + x[:, 4]
    words = np.array(["spruce", "oak", "birch"])[(x[:, 0] > 0).astype(int) + (x[:, 1] > 1)]
    return {"x": x, "classification": y_c, "regression": y_r, "strings": words}


KINDS = [
    ("dt", "cart", "classification"),
    ("dt", "c45", "strings"),
    ("dt", "oblivious", "regression"),
    ("rf", "id3", "strings"),
    ("rf", "randomized", "regression"),
    ("gbm", "cart", "classification"),
    ("gbm", "oblivious", "regression"),
]


def train(data, algorithm, tree_type, target, **extra):
    y = data[target]
    task = "regression" if target == "regression" else "classification"
    if algorithm == "gbm" and target == "strings":
        y = np.where(y == "oak", "oak", "other")  # boosting classifies two classes
    if algorithm != "dt":
        extra.setdefault("n_trees", 6)
        extra.setdefault("seed", 5)
    return arborvane.train(data["x"], y, algorithm=algorithm, tree_type=tree_type, task=task,
                           max_depth=4, **extra)


def assert_same_predictions(a, b, x):
    assert np.array_equal(a.predict(x), b.predict(x))
    assert a.predict(x).dtype == b.predict(x).dtype
    if a.task == "classification":
        assert np.array_equal(a.predict_proba(x), b.predict_proba(x))


@pytest.mark.parametrize("algorithm,tree_type,target", KINDS)
def test_pickle_round_trip_predicts_identically(data, algorithm, tree_type, target):
    model = train(data, algorithm, tree_type, target)
    restored = pickle.loads(pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL))
    assert type(restored) is arborvane.Model
    assert_same_predictions(model, restored, data["x"])
    assert repr(restored) == repr(model)
    for name in ("algorithm", "task", "tree_type", "criterion", "canaries", "tree_count",
                 "n_trees", "seed", "max_depth", "oob_score", "learning_rate"):
        assert getattr(restored, name) == getattr(model, name), name


def test_string_labels_survive_every_protocol_and_joblib(data, tmp_path):
    model = train(data, "rf", "cart", "strings", compute_oob=True)
    expected = model.predict(data["x"])
    assert set(expected) == {"spruce", "oak", "birch"}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(model, protocol=protocol))
        assert np.array_equal(restored.predict(data["x"]), expected), protocol
    path = tmp_path / "model.joblib"
    joblib.dump(model, path)
    assert_same_predictions(joblib.load(path), model, data["x"])
    # The string-labelled model still refuses the public document, which cannot hold labels.
    with pytest.raises(ValueError, match="string class labels"):
        restored.serialize()


def test_copies_share_the_immutable_object(data):
    model = train(data, "dt", "cart", "strings")
    table = arborvane.Table(data["x"], data["classification"])
    for obj in (model, table):
        assert copy.copy(obj) is obj
        assert copy.deepcopy(obj) is obj
    nested = copy.deepcopy({"model": model, "tables": [table]})
    assert nested["model"] is model and nested["tables"][0] is table


def table_cases(data):
    x, y = data["x"], data["classification"]
    ones = (x[:, :3] > 0).astype(np.float64)
    return {
        "dense": arborvane.Table(x, y),
        "dense with fixed bins and 3 canaries": arborvane.Table(x, data["regression"], canaries=3,
                                                                bins=7),
        "features alone": arborvane.Table(x),
        "binary rows": arborvane.Table(ones, y, canaries=1),
        "sparse matrix": arborvane.Table(sparse.csr_matrix(ones), y),
        "sparse matrix without rows": arborvane.Table(sparse.csr_matrix((0, 4)), []),
        "no rows": arborvane.Table(np.empty((0, 3)), []),
    }


def test_table_round_trip_is_identical(data):
    for name, table in table_cases(data).items():
        restored = pickle.loads(pickle.dumps(table))
        assert type(restored) is arborvane.Table
        for attribute in ("kind", "n_rows", "n_features", "canaries"):
            assert getattr(restored, attribute) == getattr(table, attribute), (name, attribute)
        assert repr(restored) == repr(table)
        if table.n_rows == 0 or name == "features alone":
            continue
        # Same raw values, bins, targets and canary shuffles: training gives the same model,
        # and prediction reads the restored table's bins as the original's.
        task = "regression" if "fixed bins" in name else "classification"
        model = arborvane.train(table, task=task, max_depth=5, seed=1)
        again = arborvane.train(restored, task=task, max_depth=5, seed=1)
        assert again.serialize() == model.serialize(), name
        assert np.array_equal(model.predict(restored), model.predict(table))


def test_pickled_table_keeps_negative_zero_and_integral_targets():
    table = arborvane.Table([[-0.0, 2.0], [0.0, 3.5], [1.0, 2.0]], [0.0, 1.0, 2.0])
    restored = pickle.loads(pickle.dumps(table))
    assert restored.kind == "dense"
    state = restored.__reduce__()[1][0]
    assert state == table.__reduce__()[1][0]
    assert np.frombuffer(state[6][0])[0] == 0.0 and np.signbit(np.frombuffer(state[6][0])[0])
    assert arborvane.train(restored).task == "classification"


@pytest.fixture(scope="module")
def model_state(data):
    model = train(data, "dt", "cart", "strings")
    function, (state,) = model.__reduce__()
    assert function == arborvane.Model._restore
    return state


def test_model_state_is_versioned_document_and_labels(data, model_state):
    version, document, labels = model_state
    assert version == 1
    assert document == arborvane.Model._restore((1, document, None)).serialize()
    assert labels == tuple(str(v) for v in dict.fromkeys(data["strings"]))


def bad_model_states(state):
    _, document, labels = state
    prefix = "Invalid pickle state for arborvane.Model: "
    return [
        ("not a tuple", [1, document, labels], prefix + "expected a tuple starting with its version."),
        ("empty", (), prefix + "expected a tuple starting with its version."),
        ("float version", (1.0, document, labels), prefix + "the version is not an integer."),
        ("future version", (2, document, labels),
         prefix + "version 2 is not supported (this build reads version 1)."),
        ("short", (1, document), prefix + "expected a tuple of 3 items."),
        ("bytes document", (1, document.encode(), labels), prefix + "the document is not a str."),
        ("truncated document", (1, document[:50], labels),
         "Invalid JSON: line 1, column 51: expected ',' or '}' in an object, found the end of the "
         "input."),
        ("labels in a list", (1, document, list(labels)),
         prefix + "the labels are neither None nor a tuple."),
        ("a label too few", (1, document, labels[:2]),
         prefix + "2 string labels for a model with 3 classes."),
        ("a label that is not text", (1, document, labels[:2] + (3,)), prefix + "a label is not a str."),
    ]


def test_damaged_model_states_raise_value_error_with_the_error_text(model_state):
    for name, state, message in bad_model_states(model_state):
        with pytest.raises(ValueError, match=whole(message)):
            arborvane.Model._restore(state)
        # The same through pickle itself.
        damaged = pickle.dumps((arborvane.Model._restore, state))
        with pytest.raises(ValueError, match=whole(message)):
            function, arg = pickle.loads(damaged)
            function(arg)


def test_labels_on_a_regression_model_are_refused(data):
    _, (state,) = train(data, "dt", "cart", "regression").__reduce__()
    with pytest.raises(ValueError, match=whole(
            "Invalid pickle state for arborvane.Model: 1 string label for a model with 0 classes.")):
        arborvane.Model._restore((1, state[1], ("a",)))


def test_damaged_table_states_raise_value_error(data):
    _, (state,) = arborvane.Table(data["x"][:10], data["classification"][:10]).__reduce__()
    _, (sparse_state,) = arborvane.Table(np.eye(4), [0, 1, 0, 1]).__reduce__()
    prefix = "Invalid pickle state for arborvane.Table: "
    cases = [
        (state[:6], prefix + "expected a tuple of 7 items."),
        ((1, "wide") + state[2:], prefix + "the kind is neither 'dense' nor 'sparse'."),
        (state[:2] + (-1,) + state[3:], prefix + "the row count is not a non-negative integer."),
        (state[:4] + ("7",) + state[5:], prefix + "the bins setting is neither None nor an integer."),
        (state[:4] + (0,) + state[5:],
         "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        (state[:5] + (state[5][:-8],) + state[6:], prefix + "the targets do not hold one value per row."),
        (state[:5] + (state[5][:-3],) + state[6:], prefix + "targets: expected whole 8-byte values."),
        (state[:6] + (list(state[6]),), prefix + "the columns are not a tuple."),
        (state[:6] + (("abc",) + state[6][1:],), prefix + "a column: expected bytes."),
        (state[:6] + ((state[6][0][:-8],) + state[6][1:],),
         prefix + "a column does not hold one value per row."),
        (state[:6] + (tuple(np.ones(10).tobytes() for _ in state[6]),),
         prefix + "the columns do not make a table of its kind."),
        (sparse_state[:6] + ((np.array([9], dtype=np.uint64).tobytes(),) + sparse_state[6][1:],),
         "SparseTable requires binary features, but column 0 contains non-binary values."),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError, match=whole(message)):
            arborvane.Table._restore(bad)


@settings(max_examples=150, deadline=None)
@given(cut=st.integers(min_value=0, max_value=10_000), flip=st.integers(min_value=0, max_value=255),
       at=st.integers(min_value=0, max_value=10_000))
def test_mutated_pickles_fail_cleanly_or_predict(cut, flip, at):
    x = np.arange(40.0).reshape(20, 2)
    model = arborvane.train(x, np.arange(20) % 3, canaries=0, max_depth=3)
    document = model.__reduce__()[1][0][1]
    text = bytearray(document.encode())
    text[at % len(text)] = flip if flip < 128 else ord("9")
    mutated = bytes(text[: max(1, len(text) - cut % len(text))]).decode("latin-1")
    try:
        restored = arborvane.Model._restore((1, mutated, None))
    except ValueError:
        return
    restored.predict(x)
    restored.predict_proba(x)


def test_repr_tells_what_the_object_is(data):
    x = data["x"]
    cases = [
        (train(data, "dt", "cart", "strings"),
         "<arborvane.Model dt classification: 1 cart tree, 5 features, 3 classes "),
        (train(data, "gbm", "oblivious", "regression", canaries=0, n_trees=3),
         "<arborvane.Model gbm regression: 3 oblivious trees, 5 features>"),
        (train(data, "rf", "cart", "classification", n_trees=4),
         "<arborvane.Model rf classification: 4 cart trees, 5 features, 2 classes [0, 1]>"),
        (arborvane.Table(x, data["regression"]),
         "<arborvane.Table dense: 300 rows, 5 features, 2 canaries>"),
        (arborvane.Table(np.eye(1)), "<arborvane.Table sparse: 1 row, 1 feature, 0 canaries>"),
    ]
    for obj, text in cases:
        assert repr(obj).startswith(text), repr(obj)
    labels = repr(cases[0][0]).split("classes ")[1]
    assert labels == "[" + ", ".join(repr(str(v)) for v in dict.fromkeys(data["strings"])) + "]>"
    many = arborvane.train(np.arange(30.0).reshape(30, 1), [f"c'{i}" for i in range(10)] * 3,
                           task="classification", canaries=0)
    # Labels are quoted as Python quotes them; long class lists are cut after eight.
    assert repr(many).endswith(
        "10 classes [\"c'0\", \"c'1\", \"c'2\", \"c'3\", \"c'4\", \"c'5\", \"c'6\", \"c'7\", ...]>")
