"""One forest model from the documents of single-tree forests grown one tree at a time.

Tree i of a forest with base seed s is grown from seed rotl64(i * 0x9E3779B97F4A7C15, 17) ^ s,
and nothing else in a forest's fit depends on the seed: binning and the class list come from
the data, canaries are hidden from the trees. So the forest of one tree trained with that seed
is exactly tree i. Its document differs from the whole forest's only in the tree list, the tree
weights, and the tree count and seed of the training metadata; every other section is computed
from the data and the settings, which all trees share.
"""

import json

import arborvane

_GOLDEN = 0x9E3779B97F4A7C15
_MASK = (1 << 64) - 1
DEFAULT_SEED = 0x5EEDF0E57  # the base seed a forest uses when none is given


def tree_seed(index, base_seed):
    """The seed that grows tree `index` of a forest whose base seed is `base_seed`."""
    mixed = (index * _GOLDEN) & _MASK
    return (((mixed << 17) | (mixed >> 47)) & _MASK) ^ base_seed


def model_state(model):
    """The state a model pickles to: (version, document, string labels or None)."""
    _, (state,) = model.__reduce__()
    return state


# The document is compact JSON in a fixed key order, and a quote inside a string is always
# escaped, so these texts occur only as the model section's tree list: the records are cut out
# and put together as text, without parsing megabytes of nodes twice.
_TREES_START = '"trees":['
_TREES_END = '],"aggregation":'


def _tree_span(document):
    start = document.index(_TREES_START) + len(_TREES_START)
    return start, document.index(_TREES_END, start)


def tree_record(model):
    """The JSON text of the tree record of a single-tree model's document."""
    document = model_state(model)[1]
    start, end = _tree_span(document)
    return document[start:end]


def forest_model(skeleton, records, seed, labels):
    """The forest model whose trees are `records` (texts of `tree_record`, in tree order),
    with every other section from `skeleton`, the document of any one of its trees grown
    alone; `seed` is the forest's configured seed (None when the default was used)."""
    start, end = _tree_span(skeleton)
    document = json.loads(skeleton[:start] + skeleton[end:])
    n_trees = len(records)
    document["model"]["aggregation"]["tree_weights"] = [1.0] * n_trees
    metadata = document["training_metadata"]
    metadata["n_trees"] = n_trees
    if seed is None:
        metadata.pop("seed", None)
    else:
        metadata["seed"] = seed
    text = json.dumps(document, separators=(",", ":"))
    cut = text.index(_TREES_START) + len(_TREES_START)
    text = text[:cut] + ",".join(records) + text[cut:]
    # Reading the document back and letting the model write itself gives exactly the bytes the
    # one-machine forest writes: every section is regenerated from the model, none is copied.
    forest = arborvane.Model.deserialize(text)
    if labels is None:
        return forest
    # String labels travel beside a document, never in it: the model is restored from the
    # state it pickles to, with the labels put back.
    restore, (state,) = forest.__reduce__()
    return restore(state[:2] + (tuple(labels),))
