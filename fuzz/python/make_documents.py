"""Writes the documents of models of every kind into the directory given: the seeds of the
document target."""

import pathlib
import sys

import numpy as np

import arborvane


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    x[:, 1] = x[:, 1] > 0
    y_class = (x[:, 0] + x[:, 1] > 0.3).astype(np.int64)
    y_three = np.digitize(x[:, 0], [-0.5, 0.5])
    y_reg = x[:, 0] * 2.0 + x[:, 2]
    cases = {
        "dt_c45": (y_three, dict(tree_type="c45")),
        "dt_id3": (y_three, dict(tree_type="id3")),
        "dt_oblivious_regression": (y_reg, dict(tree_type="oblivious", max_depth=3)),
        "rf_randomized": (y_three, dict(algorithm="rf", tree_type="randomized", n_trees=2, compute_oob=True)),
        "rf_median": (y_reg, dict(algorithm="rf", criterion="median", n_trees=2)),
        "gbm_classification": (y_class, dict(algorithm="gbm", n_trees=2, bootstrap=True)),
        "gbm_oblivious_regression": (y_reg, dict(algorithm="gbm", tree_type="oblivious", n_trees=2)),
    }
    for name, (y, settings) in cases.items():
        model = arborvane.train(x, y, max_depth=settings.pop("max_depth", 3), **settings)
        (out / f"{name}.json").write_text(model.serialize())
        (out / f"{name}.pretty.json").write_text(model.serialize(pretty=True))


if __name__ == "__main__":
    main(sys.argv[1])
