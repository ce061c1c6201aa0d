"""Compiled artifact size and load/save time per tree next to the peers' model formats.

Not a test: run it by hand on a quiet machine and read the printed table.

    PYTHONPATH=build/dev python scripts/measure_artifact.py [--rows 20000] [--trees 500]
        [--clock wall|cpu]

Rows: arborvane serialize_compiled / deserialize_compiled of a boosted model and of a random
forest (500 trees of depth 8), the compact IR JSON of the same models (serialize /
Model.deserialize), XGBoost save_raw("ubj") / load_model, LightGBM model_to_string /
Booster(model_str=) and treelite serialize_bytes / deserialize_bytes on boosted models of the
same size and data. Each time is the best of five calls. On a shared machine, --clock cpu
(the process's CPU time) is steadier than wall time; every call measured is single-threaded.
"""

import argparse
import time

import numpy as np

import arborvane


CLOCK = time.perf_counter


def best_of(call, repeat=5):
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None  # the previous result is freed outside the timed call
        start = CLOCK()
        result = call()
        best = min(best, CLOCK() - start)
    return best, result


def report(name, size, save, load, trees):
    per_tree = lambda s: f"{s / trees * 1e6:,.1f}" if s is not None else "-"
    print(f"| {name} | {size:,} | {size / trees:,.0f} | {per_tree(save)} | {per_tree(load)} |")


def measure_arborvane(name, model, trees):
    optimized = model.optimize_inference(1)
    save, artifact = best_of(optimized.serialize_compiled)
    load, _ = best_of(lambda: arborvane.OptimizedModel.deserialize_compiled(artifact, 1))
    report(f"arborvane {name} artifact", len(artifact), save, load, trees)
    save, text = best_of(model.serialize)
    load, _ = best_of(lambda: arborvane.Model.deserialize(text))
    report(f"arborvane {name} IR JSON (compact)", len(text.encode()), save, load, trees)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall")
    args = parser.parse_args()
    global CLOCK
    CLOCK = time.perf_counter if args.clock == "wall" else time.process_time
    rng = np.random.default_rng(0)
    x = rng.normal(size=(args.rows, args.features))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + rng.normal(scale=0.1, size=args.rows)
    n = args.trees

    print("| format | bytes | bytes/tree | save us/tree | load us/tree |")
    print("|---|---|---|---|---|")
    gbm = arborvane.train(x, y, algorithm="gbm", task="regression", n_trees=n,
                          max_depth=args.depth, canaries=0, seed=1)
    measure_arborvane("gbm", gbm, n)
    rf = arborvane.train(x, y, algorithm="rf", task="regression", n_trees=n,
                         max_depth=args.depth, canaries=0, seed=1)
    measure_arborvane("rf", rf, n)

    try:
        import xgboost as xgb
        booster = xgb.train({"max_depth": args.depth, "nthread": 1}, xgb.DMatrix(x, label=y), n)
        save, raw = best_of(lambda: booster.save_raw("ubj"))

        def xgb_load():
            b = xgb.Booster()
            b.load_model(bytearray(raw))
            return b
        load, _ = best_of(xgb_load)
        report("XGBoost save_raw(ubj)", len(raw), save, load, n)
    except ImportError:
        print("| XGBoost | not installed | | | |")

    try:
        import lightgbm as lgb
        lgb_model = lgb.train({"max_depth": args.depth, "num_leaves": 2 ** args.depth,
                               "verbose": -1, "num_threads": 1}, lgb.Dataset(x, label=y), n)
        save, text = best_of(lgb_model.model_to_string)
        load, _ = best_of(lambda: lgb.Booster(model_str=text))
        report("LightGBM model_to_string", len(text.encode()), save, load, n)
        try:
            import treelite
            tl = treelite.frontend.from_lightgbm(lgb_model)
            save, blob = best_of(tl.serialize_bytes)
            load, _ = best_of(lambda: treelite.Model.deserialize_bytes(blob))
            report("treelite serialize_bytes", len(blob), save, load, n)
        except (ImportError, AttributeError) as error:
            print(f"| treelite | {error} | | | |")
    except ImportError:
        print("| LightGBM | not installed | | | |")


if __name__ == "__main__":
    main()
