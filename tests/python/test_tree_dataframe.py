import json
import sys

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import arborvane

COLUMNS = [
    "tree_index", "representation", "node_type", "node_index", "depth", "parent_index",
    "left_child", "right_child", "branch_bins", "branch_children", "split_feature",
    "split_feature_name", "split_type", "threshold_bin", "threshold_upper_bound", "operator",
    "leaf_value", "leaf_class_index", "leaf_label", "sample_count", "impurity", "gain",
    "variance", "class_counts",
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 4))
    x[:, 3] = (x[:, 3] > 0).astype(np.float64)
    y_c = (x[:, 0] + 0.5 * x[:, 1] * x[:, 3] + 0.3 * rng.normal(size=400) > 0).astype(np.int64)
    y_r = 2.0 * x[:, 0] + x[:, 1] ** 2 + x[:, 3] + 0.1 * rng.normal(size=400)
    return {"classification": (x, y_c), "regression": (x, y_r)}


def trained(data, algorithm, tree_type, task, **extra):
    x, y = data[task]
    extra = {"max_depth": 4, **extra}
    if algorithm != "dt":
        extra = {"n_trees": 3, "seed": 4, **extra}
    return arborvane.train(x, y, algorithm=algorithm, tree_type=tree_type, task=task, **extra)


# ---- the rows, written straight from the document ---------------------------------------

def split_details(split):
    def take(key, kind):
        value = split.get(key)
        return value if isinstance(value, kind) and not isinstance(value, bool) else None
    bound = split.get("threshold_upper_bound")
    return {"split_feature": take("feature_index", int),
            "split_feature_name": take("feature_name", str),
            "split_type": take("split_type", str),
            "threshold_bin": take("threshold_bin", int),
            "threshold_upper_bound": float(bound) if isinstance(bound, (int, float)) else None,
            "operator": take("operator", str)}


def leaf_details(payload, labels):
    if payload["prediction_kind"] == "class_index":
        index = payload["class_index"]
        label = labels[index] if labels is not None and index < len(labels) else None
        return {"leaf_value": payload["class_value"], "leaf_class_index": index, "leaf_label": label}
    return {"leaf_value": payload["value"], "leaf_class_index": None, "leaf_label": None}


def statistics(stats, split_statistics=True):
    return {"sample_count": stats["sample_count"],
            "impurity": stats.get("impurity") if split_statistics else None,
            "gain": stats.get("gain") if split_statistics else None,
            "variance": stats.get("variance") if split_statistics else None,
            "class_counts": stats.get("class_counts")}


def reference_rows(document, labels=None):
    rows = []

    def row(**cells):
        full = dict.fromkeys(COLUMNS)
        full.update(cells)
        rows.append(full)

    for t, tree in enumerate(document["model"]["trees"]):
        representation = tree["representation"]
        if representation == "node_tree":
            parents = {}
            for node in tree["nodes"]:
                if node["kind"] == "binary_branch":
                    parents[str(node["children"]["left"])] = str(node["node_id"])
                    parents[str(node["children"]["right"])] = str(node["node_id"])
                elif node["kind"] == "multiway_branch":
                    for branch in node["branches"]:
                        parents[str(branch["child"])] = str(node["node_id"])
            for node in tree["nodes"]:
                name = str(node["node_id"])
                common = {"tree_index": t, "representation": representation, "node_index": name,
                          "depth": node["depth"], "parent_index": parents.get(name)}
                if node["kind"] == "leaf":
                    row(**common, node_type="leaf", **leaf_details(node["leaf"], labels),
                        **statistics(node["stats"]))
                elif node["kind"] == "binary_branch":
                    row(**common, node_type="split", left_child=str(node["children"]["left"]),
                        right_child=str(node["children"]["right"]),
                        **split_details(node["split"]), **statistics(node["stats"]))
                else:
                    row(**common, node_type="split",
                        branch_bins=[b["bin"] for b in node["branches"]],
                        branch_children=[str(b["child"]) for b in node["branches"]],
                        **split_details(node["split"]), **statistics(node["stats"]))
                    row(tree_index=t, representation=representation, node_type="unmatched_leaf",
                        node_index=name + ".missing", depth=node["depth"] + 1, parent_index=name,
                        **leaf_details(node["unmatched_leaf"], labels),
                        **statistics(node["stats"], split_statistics=False))
        else:
            d = tree["depth"]
            for k, level in enumerate(tree["levels"]):
                m = level["level"]
                row(tree_index=t, representation=representation, node_type="level",
                    node_index=f"level_{k}", depth=m,
                    parent_index=f"level_{m - 1}" if m else None,
                    **split_details(level["split"]), **statistics(level["stats"]))
            for j, leaf in enumerate(tree["leaves"]):
                row(tree_index=t, representation=representation, node_type="leaf",
                    node_index=f"leaf_{j}", depth=d, parent_index=f"level_{d - 1}" if d else None,
                    **leaf_details(leaf["leaf"], labels), **statistics(leaf["stats"]))
    return rows


def reference_polars(document, labels=None):
    # One JSON text parsed once; types inferred from every row.
    records = json.loads(json.dumps(reference_rows(document, labels)))
    return pl.DataFrame(records, infer_schema_length=None)


KINDS = [
    ("dt", "cart", "classification"),
    ("dt", "id3", "classification"),
    ("dt", "oblivious", "classification"),
    ("dt", "cart", "regression"),
    ("rf", "c45", "classification"),
    ("rf", "randomized", "regression"),
    ("gbm", "cart", "classification"),
    ("gbm", "oblivious", "regression"),
]


@pytest.mark.parametrize("algorithm,tree_type,task", KINDS)
def test_frame_matches_the_rows_of_the_document(data, algorithm, tree_type, task):
    model = trained(data, algorithm, tree_type, task)
    document = json.loads(model.to_ir_json())
    assert model.tree_count > 0
    frame = model.to_dataframe()
    assert isinstance(frame, pl.DataFrame)
    assert frame.columns == COLUMNS
    expected = reference_polars(document)
    assert frame.schema == expected.schema
    assert frame.equals(expected)
    # One tree at a time gives that tree's rows.
    last = model.tree_count - 1
    assert model.to_dataframe(last).equals(expected.filter(pl.col("tree_index") == last))


@pytest.mark.parametrize("algorithm,tree_type,task", [KINDS[1], KINDS[2], KINDS[5]])
def test_pyarrow_table_when_polars_cannot_be_imported(data, algorithm, tree_type, task,
                                                     monkeypatch):
    model = trained(data, algorithm, tree_type, task)
    rows = json.loads(json.dumps(reference_rows(json.loads(model.to_ir_json()))))
    monkeypatch.setitem(sys.modules, "polars", None)  # import polars raises ImportError
    table = model.to_dataframe()
    assert isinstance(table, pa.Table)
    expected = pa.Table.from_pylist(rows)
    assert table.schema == expected.schema
    assert table.equals(expected)


def test_without_polars_and_pyarrow_the_pyarrow_import_error_propagates(data, monkeypatch):
    model = trained(data, "dt", "cart", "regression")
    monkeypatch.setitem(sys.modules, "polars", None)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match="pyarrow"):
        model.to_dataframe()
    assert model.tree_structure()["representation"] == "node_tree"


def test_string_labels_fill_leaf_label(data):
    x, y = data["classification"]
    words = np.where(y == 1, "yes", "no")
    model = arborvane.train(x, words, max_depth=3)
    frame = model.to_dataframe()
    leaves = frame.filter(pl.col("node_type") == "leaf")
    labels = ["yes" if words[0] == "yes" else "no"]
    labels.append("no" if labels[0] == "yes" else "yes")  # first appearance order
    assert leaves["leaf_label"].to_list() == [labels[i] for i in leaves["leaf_class_index"]]
    assert leaves["leaf_value"].to_list() == [float(i) for i in leaves["leaf_class_index"]]
    assert frame.filter(pl.col("node_type") == "split")["leaf_label"].null_count() == \
        frame.filter(pl.col("node_type") == "split").height
    copy = arborvane.Model.deserialize(arborvane.train(x, y, max_depth=3).serialize())
    assert copy.to_dataframe()["leaf_label"].dtype == pl.Null


def test_shapes_of_small_trees(data):
    x, y = data["regression"]
    stump = arborvane.train(x, y, min_samples_split=10**6).to_dataframe()
    assert stump.height == 1
    row = stump.row(0, named=True)
    assert (row["node_type"], row["node_index"], row["depth"]) == ("leaf", "0", 0)
    empty = ["parent_index", "left_child", "right_child", "branch_bins", "branch_children",
             "split_feature", "split_feature_name", "split_type", "threshold_bin",
             "threshold_upper_bound", "operator", "impurity", "gain"]
    assert all(row[name] is None for name in empty)
    assert row["sample_count"] == len(y) and row["leaf_value"] == pytest.approx(np.mean(y))

    oblivious = arborvane.train(x, y, tree_type="oblivious", max_depth=2).to_dataframe()
    assert oblivious["node_index"].to_list() == ["level_0", "level_1", "leaf_0", "leaf_1",
                                                 "leaf_2", "leaf_3"]
    assert oblivious["parent_index"].to_list() == [None, "level_0"] + ["level_1"] * 4
    assert oblivious["depth"].to_list() == [0, 1, 2, 2, 2, 2]


def test_forest_rows_come_tree_by_tree(data):
    model = trained(data, "rf", "cart", "regression")
    frame = model.to_dataframe()
    indices = frame["tree_index"].to_list()
    assert indices == sorted(indices) and set(indices) == {0, 1, 2}
    assert frame["leaf_class_index"].dtype == pl.Null
    with pytest.raises(ValueError, match=r"^Tree index 7 is out of bounds for model with 3 trees\.$"):
        model.to_dataframe(7)


def test_classification_leaf_row_has_null_split_statistics(data):
    model = trained(data, "dt", "cart", "classification")
    frame = model.to_dataframe()
    node = model.tree_node(0)
    assert node["kind"] == "leaf" and "impurity" not in node["stats"]
    row = frame.row(0, named=True)
    assert row["impurity"] is None and row["gain"] is None and row["variance"] is None
    assert row["class_counts"] == node["stats"]["class_counts"]


def test_columns_first_filled_after_many_rows_keep_their_values(data):
    # 120 single-leaf trees without a variance lead the forest: the variance column is null for
    # its first 120 rows (more than a sample of leading rows shows) before later trees fill it.
    model = trained(data, "rf", "cart", "regression")
    document = json.loads(model.to_ir_json())
    stump = {"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0,
             "nodes": [{"kind": "leaf", "node_id": 0, "depth": 0,
                        "leaf": {"prediction_kind": "regression_value", "value": 0.5},
                        "stats": {"sample_count": 3}}]}
    document["model"]["trees"][:0] = [stump] * 120
    document["model"]["aggregation"]["tree_weights"] = [1.0] * len(document["model"]["trees"])
    edited = arborvane.Model.deserialize(json.dumps(document))
    frame = edited.to_dataframe()
    assert frame["variance"].head(120).null_count() == 120
    assert frame["variance"].dtype == pl.Float64 and frame["variance"].null_count() < frame.height
    expected = reference_polars(json.loads(edited.to_ir_json()))
    assert frame.schema == expected.schema
    assert frame.equals(expected)


def test_a_model_without_trees_gives_the_columns_and_no_rows(data):
    document = json.loads(trained(data, "gbm", "cart", "regression").to_ir_json())
    document["model"]["trees"] = []
    document["model"]["aggregation"]["tree_weights"] = []
    empty = arborvane.Model.deserialize(json.dumps(document))
    frame = empty.to_dataframe()
    assert frame.columns == COLUMNS and frame.height == 0
