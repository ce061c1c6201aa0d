def plot_tree(model, tree_index=0, ax=None):
    raise NotImplementedError


def plot_importance(model):
    raise NotImplementedError
