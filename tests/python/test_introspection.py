import inspect
import json
import math
import re

import numpy as np
import pytest

import arborvane


def whole(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(500, 5))
    x[:, 4] = (x[:, 4] > 0).astype(np.float64)  # a binary feature: boolean splits
    y_c = (x[:, 0] + 0.5 * x[:, 1] * x[:, 4] + 0.3 * rng.normal(size=500) > 0).astype(np.int64)
    y_r = 2.0 * x[:, 0] + x[:, 1] ** 2 + x[:, 4] + 0.1 * rng.normal(size=500)
    return {"classification": (x, y_c), "regression": (x, y_r)}


KINDS = [
    ("dt", "cart", "classification"),
    ("dt", "id3", "classification"),
    ("dt", "c45", "classification"),
    ("dt", "oblivious", "classification"),
    ("dt", "randomized", "regression"),
    ("dt", "oblivious", "regression"),
    ("rf", "cart", "regression"),
    ("rf", "id3", "classification"),
    ("gbm", "cart", "classification"),
    ("gbm", "oblivious", "regression"),
]


def trained(data, algorithm, tree_type, task, **extra):
    x, y = data[task]
    if algorithm != "dt":
        extra = {"n_trees": 3, "seed": 4, **extra}
    return arborvane.train(x, y, algorithm=algorithm, tree_type=tree_type, task=task,
                           max_depth=4, **extra)


# ---- an oracle written from the document alone -----------------------------------------

def oracle_structure(tree):
    if tree["representation"] == "oblivious_levels":
        d = tree["depth"]
        return {"representation": "oblivious_levels", "node_count": 2 ** d - 1 + len(tree["leaves"]),
                "internal_node_count": 2 ** d - 1, "leaf_count": len(tree["leaves"]),
                "actual_depth": d, "shortest_path": d, "longest_path": d, "average_path": float(d)}
    nodes = {node["node_id"]: node for node in tree["nodes"]}
    depths = []

    def walk(node_id):
        node = nodes[node_id]
        if node["kind"] == "leaf":
            depths.append(node["depth"])
        elif node["kind"] == "binary_branch":
            walk(node["children"]["left"])
            walk(node["children"]["right"])
        else:
            depths.append(node["depth"] + 1)
            for branch in node["branches"]:
                walk(branch["child"])

    walk(tree["root_node_id"])
    internal = sum(node["kind"] != "leaf" for node in tree["nodes"])
    return {"representation": "node_tree", "node_count": internal + len(depths),
            "internal_node_count": internal, "leaf_count": len(depths),
            "actual_depth": max(depths), "shortest_path": min(depths),
            "longest_path": max(depths), "average_path": sum(depths) / len(depths)}


def payload_value(payload):
    return payload["class_value"] if payload["prediction_kind"] == "class_index" else payload["value"]


def oracle_stats(tree):
    if tree["representation"] == "oblivious_levels":
        values = [payload_value(leaf["leaf"]) for leaf in tree["leaves"]]
    else:
        values = [payload_value(node["leaf"] if node["kind"] == "leaf" else node["unmatched_leaf"])
                  for node in tree["nodes"] if node["kind"] != "binary_branch"]
    mean = sum(values) / len(values)
    counts = {}
    for v in values:
        text = np.format_float_positional(v, trim="-")
        counts[text] = counts.get(text, 0) + 1
    histogram = [{"prediction": float(text), "count": counts[text]}
                 for text in sorted(counts, key=lambda t: t.encode())]
    return {"count": len(values), "unique_count": len(histogram), "min": min(values),
            "max": max(values), "mean": mean,
            "std_dev": math.sqrt(sum((v - mean) * (v - mean) for v in values) / len(values)),
            "histogram": histogram}


def same_json(a, b):
    """Equal values with the same keys in the same order."""
    return json.dumps(a) == json.dumps(b)


@pytest.mark.parametrize("algorithm,tree_type,task", KINDS)
def test_records_are_the_documents_records(data, algorithm, tree_type, task):
    model = trained(data, algorithm, tree_type, task)
    trees = json.loads(model.to_ir_json())["model"]["trees"]
    assert len(trees) == model.tree_count
    for t, tree in enumerate(trees):
        assert same_json(model.tree_structure(t), oracle_structure(tree))
        assert same_json(model.tree_prediction_stats(tree_index=t), oracle_stats(tree))
        if tree["representation"] == "node_tree":
            for i, node in enumerate(tree["nodes"]):
                assert same_json(model.tree_node(i, t), node)
            leaves = [n for n in tree["nodes"] if n["kind"] == "leaf"]
            for j, node in enumerate(leaves):
                assert same_json(model.tree_leaf(j, tree_index=t),
                                 {"leaf_index": node["node_id"], "leaf": node["leaf"],
                                  "stats": node["stats"]})
        else:
            for k, level in enumerate(tree["levels"]):
                assert same_json(model.tree_level(k, t), level)
            for j, leaf in enumerate(tree["leaves"]):
                assert same_json(model.tree_leaf(j, t), leaf)


def test_imported_models_answer_the_same(data):
    model = trained(data, "rf", "c45", "classification")
    copy = arborvane.Model.deserialize(model.serialize())
    for t in range(model.tree_count):
        assert copy.tree_structure(t) == model.tree_structure(t)
        assert copy.tree_node(0, t) == model.tree_node(0, t)


def test_string_labelled_models_answer_with_class_values(data):
    x, y = data["classification"]
    model = arborvane.train(x, np.where(y == 1, "yes", "no"), max_depth=2)
    leaf = model.tree_leaf(0)
    assert leaf["leaf"]["prediction_kind"] == "class_index"
    assert isinstance(leaf["leaf"]["class_value"], float)


def test_value_forms(data):
    x, y = data["classification"]
    model = arborvane.train(x, y, max_depth=3)
    leaf = model.tree_leaf(0)
    # A classification leaf holds no impurity, gain or variance at all.
    assert list(leaf["stats"]) == ["sample_count", "class_counts"]
    assert all(type(c) is int for c in leaf["stats"]["class_counts"])
    assert type(model.tree_structure()["average_path"]) is float
    splits = [model.tree_node(i) for i in range(model.tree_structure()["node_count"])
              if model.tree_node(i)["kind"] == "binary_branch"]
    numeric = [s for s in splits if s["split"]["split_type"] == "numeric_bin_threshold"]
    assert numeric and all("threshold_upper_bound" in s["split"] for s in numeric)


@pytest.mark.parametrize("call,message", [
    (lambda m: m.tree_structure(5), "Tree index 5 is out of bounds for model with 3 trees."),
    (lambda m: m.to_dataframe(7), "Tree index 7 is out of bounds for model with 3 trees."),
    (lambda m: m.tree_node(10**6, 1), "Node index 1000000 is out of bounds for tree with {nodes} nodes."),
    (lambda m: m.tree_level(0), "This tree uses node-tree representation; inspect nodes instead."),
    (lambda m: m.tree_leaf(10**6), "Leaf index 1000000 is out of bounds for tree with {leaves} leaves."),
])
def test_index_errors_on_a_forest(data, call, message):
    model = trained(data, "rf", "cart", "regression")
    nodes = len(json.loads(model.to_ir_json())["model"]["trees"][1]["nodes"])
    leaves = sum(n["kind"] == "leaf" for n in json.loads(model.to_ir_json())["model"]["trees"][0]["nodes"])
    with pytest.raises(ValueError, match=whole(message.format(nodes=nodes, leaves=leaves))):
        call(model)


def test_oblivious_errors(data):
    model = trained(data, "dt", "oblivious", "classification")
    with pytest.raises(ValueError, match=whole(
            "This tree uses oblivious-level representation; inspect levels or leaves instead.")):
        model.tree_node(0)
    depth = model.tree_structure()["actual_depth"]
    with pytest.raises(ValueError, match=whole(
            f"Level index {depth} is out of bounds for tree with {depth} levels.")):
        model.tree_level(depth)
    with pytest.raises(ValueError, match=whole(
            f"Leaf index {2 ** depth} is out of bounds for tree with {2 ** depth} leaves.")):
        model.tree_leaf(2 ** depth)


@pytest.mark.parametrize("method,args,name", [
    ("tree_structure", ("0",), "tree_index"),
    ("tree_prediction_stats", (1.0,), "tree_index"),
    ("tree_node", (None,), "node_index"),
    ("tree_node", (0, None), "tree_index"),
    ("tree_level", ("a",), "level_index"),
    ("tree_leaf", (0, 1.5), "tree_index"),
    ("to_dataframe", ("0",), "tree_index"),
])
def test_wrong_argument_types_name_the_argument(data, method, args, name):
    model = trained(data, "dt", "cart", "regression")
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        getattr(model, method)(*args)


@pytest.mark.parametrize("call", [
    lambda m: m.tree_structure(-1),
    lambda m: m.tree_node(-1),
    lambda m: m.tree_leaf(0, tree_index=-2),
    lambda m: m.to_dataframe(tree_index=-1),
])
def test_negative_indices_overflow(data, call):
    with pytest.raises(OverflowError):
        call(trained(data, "dt", "cart", "regression"))


def test_text_signatures(data):
    model = trained(data, "dt", "cart", "regression")
    expected = {
        "tree_structure": "(tree_index=0)",
        "tree_prediction_stats": "(tree_index=0)",
        "tree_node": "(node_index, tree_index=0)",
        "tree_level": "(level_index, tree_index=0)",
        "tree_leaf": "(leaf_index, tree_index=0)",
        "to_dataframe": "(tree_index=None)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(model, name))) == signature


def test_boosted_split_nodes_carry_no_variance(data):
    model = trained(data, "gbm", "cart", "regression")
    document = json.loads(model.to_ir_json())
    splits = [n for tree in document["model"]["trees"] for n in tree["nodes"]
              if n["kind"] == "binary_branch"]
    assert splits and all("variance" not in n["stats"] for n in splits)
    assert "variance" not in model.tree_node(document["model"]["trees"][0]["root_node_id"])["stats"]
    # Single regression trees fit targets and keep the variance of their splits.
    single = json.loads(trained(data, "dt", "cart", "regression").to_ir_json())
    assert all("variance" in n["stats"] for n in single["model"]["trees"][0]["nodes"])

    # Documents written before carried a 0.0 variance on those splits; they still import, and
    # predict and export as the model does.
    for split in splits:
        split["stats"]["variance"] = 0.0
    old = arborvane.Model.deserialize(json.dumps(document))
    x, _ = data["regression"]
    assert np.array_equal(old.predict(x), model.predict(x))
    assert old.serialize() == model.serialize()
