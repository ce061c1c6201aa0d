"""Reading a trained model's document (its trees, splits and statistics) as Python objects."""

import json

import numpy as np


def model_document(model):
    """The model's document as a dict, for models trained with string labels too.

    The state a model pickles to carries the document written straight from the core, which
    the public ``serialize`` refuses for string-labelled models; this is the one place that
    reads trees, so a richer introspection API can replace it.
    """
    _, (state,) = model.__reduce__()
    return json.loads(state[1])


def class_names(model, document):
    """The class names of a classifier in class order: its string labels, else its numbers."""
    _, (state,) = model.__reduce__()
    if state[2] is not None:
        return list(state[2])
    order = document["output_schema"].get("class_order")
    if order is None:
        return None
    return [int(v) if float(v).is_integer() else v for v in order]


def tree_splits(tree):
    """(feature index, node statistics) of every split of one tree record."""
    if tree["representation"] == "node_tree":
        return [(node["split"]["feature_index"], node["stats"])
                for node in tree["nodes"] if node["kind"] != "leaf"]
    return [(level["split"]["feature_index"], level["stats"]) for level in tree["levels"]]


def split_importances(models, importance_type="gain"):
    """Total split gain (or number of splits) per real feature over every tree of `models`,
    normalized to sum to 1 (all zeros when no tree splits)."""
    if importance_type not in ("gain", "split"):
        raise ValueError(
            f"importance_type must be 'gain' or 'split', got {importance_type!r}.")
    totals = None
    for model in models:
        document = model_document(model)
        if totals is None:
            totals = np.zeros(document["model"]["num_features"])
        for tree in document["model"]["trees"]:
            for feature, stats in tree_splits(tree):
                totals[feature] += stats.get("gain", 0.0) if importance_type == "gain" else 1.0
    total = totals.sum()
    return totals / total if total > 0 else totals
