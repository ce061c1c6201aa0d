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


def tree_records(model):
    """The tree records of a model's document, as JSON text of a list."""
    document = json.loads(model_state(model)[1])
    return json.dumps(document["model"]["trees"])


def forest_model(skeleton, tree_texts, seed, labels):
    """The forest model whose trees are the records of `tree_texts` (JSON lists, in tree
    order), with every other section from `skeleton`, the document of any one of its trees
    grown alone; `seed` is the forest's configured seed (None when the default was used)."""
    document = json.loads(skeleton)
    trees = [tree for text in tree_texts for tree in json.loads(text)]
    model = document["model"]
    model["trees"] = trees
    model["aggregation"]["tree_weights"] = [1.0] * len(trees)
    metadata = document["training_metadata"]
    metadata["n_trees"] = len(trees)
    if seed is None:
        metadata.pop("seed", None)
    else:
        metadata["seed"] = seed
    # Reading the document back and letting the model write itself gives exactly the bytes the
    # one-machine forest writes: every section is regenerated from the model, none is copied.
    forest = arborvane.Model.deserialize(json.dumps(document))
    if labels is None:
        return forest
    # String labels travel beside a document, never in it: the model is restored from the
    # state it pickles to, with the labels put back.
    restore, (state,) = forest.__reduce__()
    return restore(state[:2] + (tuple(labels),))
