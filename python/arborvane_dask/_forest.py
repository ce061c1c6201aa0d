"""Growing a random forest's trees on a Dask cluster."""

import math
import operator

import arborvane

from ._assemble import DEFAULT_SEED, forest_model, model_state, tree_record, tree_seed
from ._targets import prepare_targets

_OOB_REFUSED = (
    "compute_oob=True is not supported when the forest is grown on a cluster: the out-of-bag "
    "score needs every tree's bootstrap rows in one place. Train with compute_oob=False and "
    "score held-out rows, or train on one machine with arborvane.train(..., "
    "compute_oob=True).")
_TREE_COUNT_ERROR = "Random forest requires at least one tree."
_DEFAULT_TREE_COUNT = 1000
_BLOCKS_PER_THREAD = 4


def _grow_block(table, first, stop, base_seed, settings, skeleton):
    """Trees `first` to `stop` - 1, each grown alone from its own seed: (the document of the
    first tree when `skeleton` is set, else None; each tree's record as JSON text)."""
    trees = []
    document = None
    for index in range(first, stop):
        model = arborvane.train(table, algorithm="rf", n_trees=1,
                                seed=tree_seed(index, base_seed), physical_cores=1, **settings)
        if skeleton and document is None:
            document = model_state(model)[1]
        trees.append(tree_record(model))
    return document, trees


def _check_settings(table, y, settings):
    """Raise what ``arborvane.train`` raises for these settings, before any tree is grown.

    A forest refuses a tree count of 0 after every other check and before any work, so a call
    asking for no trees runs all of ``train``'s checks for free; the tree-count refusal itself
    is the sign that everything else passed.
    """
    try:
        arborvane.train(table, y, algorithm="rf", **dict(settings, n_trees=0))
    except ValueError as error:
        if settings.get("n_trees") == 0 or not str(error).startswith(_TREE_COUNT_ERROR):
            raise


def _gather(client, value):
    """`value` itself, or its computed result when it is a Dask collection."""
    import dask

    return client.compute(value).result() if dask.is_dask_collection(value) else value


def _default_block_size(client, n_trees):
    threads = max(1, sum(client.nthreads().values()))
    return max(1, math.ceil(n_trees / (threads * _BLOCKS_PER_THREAD)))


def train_forest(client, x, y=None, *, task="auto", tree_type="cart", criterion="auto",
                 bins=None, max_depth=None, min_samples_split=None, min_samples_leaf=None,
                 n_trees=None, max_features=None, seed=None, compute_oob=False,
                 block_size=None):
    """Grow a random forest's trees on the workers of `client` and return one ``Model``.

    The model is the one ``arborvane.train(x, y, algorithm="rf", ...)`` returns with the same
    settings on one machine, byte for byte in its document: tree i is grown from its own seed,
    whichever worker grows it, and the trees are put together in index order.

    `x` and `y` take every form ``train`` takes (a prepared ``Table`` with `y` omitted too);
    Dask collections are computed first, since every tree samples from all rows. The training
    table is built once here and sent once to every worker; the workers grow the trees in
    blocks of `block_size` (by default about four blocks per worker thread). A block whose
    worker dies is grown again elsewhere, with the same result.

    ``compute_oob=True`` is refused with a ``ValueError``: the score needs every tree's bootstrap
    rows together, which is what distributing the trees avoids.
    """
    if compute_oob:
        raise ValueError(_OOB_REFUSED)
    settings = dict(task=task, tree_type=tree_type, criterion=criterion,
                    max_depth=max_depth, min_samples_split=min_samples_split,
                    min_samples_leaf=min_samples_leaf, max_features=max_features)
    x = _gather(client, x)
    y = _gather(client, y)
    labels = None
    if isinstance(x, arborvane.Table):
        # A given table keeps its own bins; train() judges a y or bins passed beside it.
        table = x
        settings["bins"] = bins
    else:
        if y is None:
            _check_settings(x, None, settings)  # train() refuses raw features without targets
        settings["task"], targets, labels = prepare_targets(y, task)
        table = arborvane.Table(x, targets, canaries=0, bins=bins)
        y = None
    _check_settings(table, y, dict(settings, seed=seed, n_trees=n_trees))

    count = _DEFAULT_TREE_COUNT if n_trees is None else n_trees
    if block_size is None:
        block_size = _default_block_size(client, count)
    elif not isinstance(block_size, int) or isinstance(block_size, bool) or block_size < 1:
        raise ValueError(f"block_size must be a positive integer. Received {block_size!r}.")
    if seed is not None:
        seed = operator.index(seed)  # train() accepted it as an integer; keep it a plain int
    base_seed = DEFAULT_SEED if seed is None else seed

    # Every worker gets its own copy of the table now, so no block waits for a transfer and a
    # worker that dies leaves copies behind for the blocks it was growing.
    [shared] = client.scatter([table], broadcast=True, hash=False)
    try:
        futures = [
            client.submit(_grow_block, shared, first, min(first + block_size, count),
                          base_seed, settings, first == 0, pure=False)
            for first in range(0, count, block_size)
        ]
        blocks = client.gather(futures)
    finally:
        client.cancel([shared])
    skeleton = blocks[0][0]
    return forest_model(skeleton, [record for _, records in blocks for record in records], seed,
                        labels)
