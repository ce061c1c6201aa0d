"""Times Model.to_dataframe() and Model.tree_node() next to the peers' tree tables.

Not a test: run it by hand on a quiet machine and read the printed table.

    PYTHONPATH=build/dev python scripts/measure_introspection.py [--rows 20000] [--trees 500]

Rows: arborvane to_dataframe() of a random forest and of a boosted model (500 trees of depth
8), LightGBM Booster.trees_to_dataframe() and XGBoost Booster.trees_to_dataframe() on boosted
models of the same size, all on the same data; each time is the best of three calls. Then one
tree_node call on a 10-tree and a 500-tree forest, in microseconds per call.
"""

import argparse
import time
import timeit

import numpy as np

import arborvane


def best_of(call, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def report(name, seconds, rows):
    print(f"| {name} | {rows:,} | {seconds:.3f} | {rows / seconds:,.0f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--depth", type=int, default=8)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    y = x[:, 0] + np.sin(3 * x[:, 1]) + x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=args.rows)
    depth, trees = args.depth, args.trees

    # canaries=0: grow to the depth limit, as the peers do.
    forest = arborvane.train(x, y, algorithm="rf", n_trees=trees, max_depth=depth, canaries=0,
                             seed=1)
    boosted = arborvane.train(x, y, algorithm="gbm", n_trees=trees, max_depth=depth, canaries=0,
                              seed=1)

    import lightgbm
    import xgboost

    lgb = lightgbm.train({"objective": "regression", "max_depth": depth,
                          "num_leaves": 2 ** depth, "min_data_in_leaf": 1, "verbose": -1,
                          "num_threads": 2},
                         lightgbm.Dataset(x, y), num_boost_round=trees)
    xgb = xgboost.train({"max_depth": depth, "tree_method": "hist", "nthread": 2},
                        xgboost.DMatrix(x, label=y), num_boost_round=trees)

    print(f"{trees} trees of depth {depth}, {args.rows:,} training rows x {args.features} features")
    print("| call | rows | s | rows/s |")
    print("| --- | ---: | ---: | ---: |")
    for name, call in [
        ("arborvane forest to_dataframe()", forest.to_dataframe),
        ("arborvane boosted to_dataframe()", boosted.to_dataframe),
        ("LightGBM Booster.trees_to_dataframe()", lgb.trees_to_dataframe),
        ("XGBoost Booster.trees_to_dataframe()", xgb.trees_to_dataframe),
    ]:
        seconds, frame = best_of(call)
        report(name, seconds, len(frame))

    small = arborvane.train(x, y, algorithm="rf", n_trees=10, max_depth=depth, canaries=0, seed=1)
    print()
    print("| tree_node call | us per call |")
    print("| --- | ---: |")
    for name, model in [("10-tree forest", small), (f"{trees}-tree forest", forest)]:
        last = model.tree_count - 1
        calls = 2000
        seconds = min(timeit.repeat(lambda: model.tree_node(0, last), number=calls, repeat=3))
        print(f"| {name}, last tree | {seconds / calls * 1e6:.1f} |")


if __name__ == "__main__":
    main()
