"""Pictures of a model: one tree's splits and leaves, and the feature importances."""

import numpy as np

from ._document import class_names, model_document, split_importances


def _unwrap(model, feature_names):
    """The arborvane models behind `model` (a Model or a fitted estimator), the names to show
    for its features and the estimator's classes (None for a Model, which knows its own)."""
    inner = getattr(model, "model_", None)
    if inner is None:
        return [model], feature_names, None
    if feature_names is None and hasattr(model, "feature_names_in_"):
        feature_names = [str(name) for name in model.feature_names_in_]
    classes = getattr(model, "classes_", None)
    if classes is not None:
        classes = [c.item() if hasattr(c, "item") else c for c in classes]
    return (inner if isinstance(inner, list) else [inner]), feature_names, classes


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "arborvane_sklearn's plots need matplotlib: pip install 'arborvane[sklearn]'"
        ) from error
    return plt


class _Node:
    __slots__ = ("text", "children", "edges", "leaf", "colour_key", "x", "depth")

    def __init__(self, text, leaf=False, colour_key=None):
        self.text = text
        self.children = []
        self.edges = []
        self.leaf = leaf
        self.colour_key = colour_key
        self.x = 0.0
        self.depth = 0


def _number(value):
    return f"{value:.4g}"


class _TreeReader:
    """Turns one tree record of the document into _Node objects to draw."""

    def __init__(self, document, classes, feature_names):
        self.classes = classes
        self.names = feature_names
        self.bounds = {}
        for feature in document["preprocessing"]["numeric_binning"]["features"]:
            if feature["kind"] == "numeric":
                self.bounds[feature["feature_index"]] = {
                    b["bin"]: b["upper_bound"] for b in feature["boundaries"]}

    def name(self, split):
        index = split["feature_index"]
        if self.names is not None and index < len(self.names):
            return self.names[index]
        return split["feature_name"]

    def split_node(self, split, stats):
        node = _Node(f"{self.name(split)}\nsamples = {stats['sample_count']}")
        if split["split_type"] == "boolean_test":
            return node, ["0", "1"]
        bound = split.get("threshold_upper_bound")
        if bound is None:
            return node, [f"bin ≤ {split['threshold_bin']}", f"bin > {split['threshold_bin']}"]
        return node, [f"≤ {_number(bound)}", f"> {_number(bound)}"]

    def leaf_node(self, payload, stats):
        if payload["prediction_kind"] == "class_index":
            index = payload["class_index"]
            label = self.classes[index] if self.classes and index < len(self.classes) else index
            text, key = f"class {label}", index
        else:
            text, key = f"value = {_number(payload['value'])}", payload["value"]
        if stats is not None:
            text += f"\nsamples = {stats['sample_count']}"
        return _Node(text, leaf=True, colour_key=key)

    def node_tree(self, tree, max_depth):
        nodes = {node["node_id"]: node for node in tree["nodes"]}

        def build(node_id, depth):
            record = nodes[node_id]
            if record["kind"] == "leaf":
                return self.leaf_node(record["leaf"], record["stats"])
            if max_depth is not None and depth >= max_depth:
                return _Node(f"…\nsamples = {record['stats']['sample_count']}", leaf=True)
            if record["kind"] == "binary_branch":
                node, edges = self.split_node(record["split"], record["stats"])
                node.children = [build(record["children"]["left"], depth + 1),
                                 build(record["children"]["right"], depth + 1)]
                node.edges = edges
                return node
            # One branch per training bin, labelled by the largest value that bin holds.
            split = record["split"]
            node = _Node(f"{self.name(split)}\nsamples = {record['stats']['sample_count']}")
            bounds = self.bounds.get(split["feature_index"])
            for branch in sorted(record["branches"], key=lambda b: b["bin"]):
                if bounds is None:  # a binary feature: its bins are its values
                    node.edges.append(str(branch["bin"]))
                elif branch["bin"] in bounds:
                    node.edges.append(f"≤ {_number(bounds[branch['bin']])}")
                else:
                    node.edges.append(f"bin {branch['bin']}")
                node.children.append(build(branch["child"], depth + 1))
            # Rows whose bin no branch took in training land here.
            node.edges.append("other")
            node.children.append(self.leaf_node(record["unmatched_leaf"], None))
            return node

        return build(tree["root_node_id"], 0)

    def oblivious_tree(self, tree, max_depth):
        # Every node of a level tests the same split; drawn as the full binary tree it means.
        levels = sorted(tree["levels"], key=lambda level: level["level"])
        leaves = {leaf["leaf_index"]: leaf for leaf in tree["leaves"]}
        depth = tree["depth"]

        def samples(level, prefix):
            span = 1 << (depth - level)
            return sum(leaves[i]["stats"]["sample_count"]
                       for i in range(prefix * span, (prefix + 1) * span) if i in leaves)

        def build(level, prefix):
            if level == depth:
                leaf = leaves[prefix]
                return self.leaf_node(leaf["leaf"], leaf["stats"])
            stats = {"sample_count": samples(level, prefix)}
            if max_depth is not None and level >= max_depth:
                return _Node(f"…\nsamples = {stats['sample_count']}", leaf=True)
            split = levels[level]["split"]
            node, edges = self.split_node(split, stats)
            # The bit of a level is 1 for the "right" side: a failed threshold or a true value.
            node.children = [build(level + 1, prefix * 2), build(level + 1, prefix * 2 + 1)]
            node.edges = edges
            return node

        return build(0, 0)


def _layout(root):
    """Leaves left to right one unit apart; a parent centred over its children."""
    next_x = [0.0]
    deepest = [0]

    def place(node, depth):
        node.depth = depth
        deepest[0] = max(deepest[0], depth)
        if not node.children:
            node.x = next_x[0]
            next_x[0] += 1.0
            return
        for child in node.children:
            place(child, depth + 1)
        node.x = (node.children[0].x + node.children[-1].x) / 2.0

    place(root, 0)
    return int(next_x[0]), deepest[0]


def plot_tree(model, tree_index=0, ax=None, *, max_depth=None, feature_names=None):
    """Draws one tree of `model` (an ``arborvane.Model`` or a fitted estimator): every split
    with its feature, the threshold's upper bound on each edge and the training samples that
    reached it, and every leaf with its class or value. Returns the matplotlib axes.

    ``max_depth`` cuts deep trees (cut subtrees show as "…"); ``feature_names`` replaces the
    names the model stores (an estimator fitted on a frame uses the frame's columns).
    """
    models, feature_names, classes = _unwrap(model, feature_names)
    if len(models) != 1:
        raise ValueError("a one-vs-rest classifier holds one model per class; "
                         "pass one of its model_ entries")
    document = model_document(models[0])
    trees = document["model"]["trees"]
    if not 0 <= tree_index < len(trees):
        raise IndexError(f"tree_index {tree_index} is out of range for a model of "
                         f"{len(trees)} trees")
    if classes is None:
        classes = class_names(models[0], document)
    reader = _TreeReader(document, classes, feature_names)
    tree = trees[tree_index]
    if tree["representation"] == "node_tree":
        root = reader.node_tree(tree, max_depth)
    else:
        root = reader.oblivious_tree(tree, max_depth)
    n_leaves, depth = _layout(root)

    plt = _pyplot()
    if ax is None:
        width = min(max(6.0, 1.7 * n_leaves), 60.0)
        _, ax = plt.subplots(figsize=(width, 1.5 * (depth + 1) + 0.6))
    ax.set_axis_off()
    ax.set_xlim(-0.6, max(n_leaves - 0.4, 0.6))
    ax.set_ylim(-depth - 0.5, 0.5)
    fontsize = 9 if n_leaves <= 16 else 7
    colours = _leaf_colours(root, document["model"]["task"])

    def draw(node):
        for child, edge in zip(node.children, node.edges):
            ax.plot([node.x, child.x], [-node.depth, -child.depth], color="0.55", lw=1,
                    zorder=1)
            ax.text((node.x + child.x) / 2, -(node.depth + child.depth) / 2, edge,
                    ha="center", va="center", fontsize=fontsize - 1, zorder=3,
                    bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none"})
            draw(child)
        face = colours.get(id(node), "#e8eef7") if node.leaf else "#ffffff"
        ax.text(node.x, -node.depth, node.text, ha="center", va="center", fontsize=fontsize,
                zorder=4, bbox={"boxstyle": "round,pad=0.35", "fc": face, "ec": "0.35"})

    draw(root)
    section = document["model"]
    ax.set_title(f"tree {tree_index} of {len(trees)}: {section['algorithm']} "
                 f"{section['task']}, {section['tree_type']} tree", fontsize=fontsize + 1)
    return ax


def _leaf_colours(root, task):
    leaves = []

    def collect(node):
        if node.leaf and node.colour_key is not None:
            leaves.append(node)
        for child in node.children:
            collect(child)

    collect(root)
    plt = _pyplot()
    if task == "classification":
        palette = plt.get_cmap("Pastel1")
        return {id(leaf): palette(int(leaf.colour_key) % 9) for leaf in leaves}
    values = np.array([leaf.colour_key for leaf in leaves], dtype=float)
    low, high = (values.min(), values.max()) if len(values) else (0.0, 1.0)
    scale = plt.get_cmap("YlGnBu")
    return {id(leaf): scale(0.15 + 0.6 * ((leaf.colour_key - low) / (high - low) if high > low
                                          else 0.5))
            for leaf in leaves}


def plot_importance(model, importance_type="gain", ax=None, *, max_features=20,
                    feature_names=None):
    """Horizontal bars of the feature importances of `model` (an ``arborvane.Model`` or a
    fitted estimator), largest first: total split gain per feature over every tree,
    normalized to sum to 1, or the share of splits with ``importance_type="split"``.
    Shows the `max_features` largest. Returns the matplotlib axes."""
    models, feature_names, _ = _unwrap(model, feature_names)
    importances = split_importances(models, importance_type)
    if feature_names is None:
        document = model_document(models[0])
        feature_names = [f["name"] for f in document["input_schema"]["features"]]
    order = np.argsort(-importances, kind="stable")[:max_features]

    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(7.0, 0.9 + 0.38 * max(len(order), 1)))
    positions = np.arange(len(order))
    ax.barh(positions, importances[order], color="#4c78a8")
    ax.set_yticks(positions, [str(feature_names[i]) for i in order])
    ax.invert_yaxis()
    for y, value in zip(positions, importances[order]):
        ax.text(value, y, f" {value:.3f}", va="center", fontsize=8)
    ax.set_xlim(0, max(importances.max() * 1.15, 1e-9) if len(importances) else 1)
    ax.set_xlabel("share of total split gain" if importance_type == "gain"
                  else "share of splits")
    ax.set_title("feature importance")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    return ax
