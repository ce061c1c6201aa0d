"""Prediction-only rows: one trained model served by every predictor that can load it.

Each family (boosting, forests, oblivious boosting) trains its models once per worker process
on the first `forest_rows` synthetic rows, then times each predictor on the test rows, on all
training rows (the large batch), and one row at a time. arborvane is timed as the plain `Model`
and as an `OptimizedModel` with 2 and with 1 thread; peers load their own models and the
converted forms users deploy (ONNX Runtime from the LightGBM booster, treelite + tl2cgen
compiled C from the XGBoost booster).
"""

import os
import statistics
import tempfile
import time

import numpy as np

from bench.common import load

THREADS = 2
LATENCY_CALLS = {"full": 1000, "quick": 5}

FAMILIES = {
    "gbm": "boosting",
    "rf": "forest",
    "gbm-oblivious": "boosting with oblivious trees",
}

# predictor -> (library, label, family kinds it serves)
PREDICTORS = {
    "arborvane-optimized": ("arborvane", "arborvane OptimizedModel, 2 threads"),
    "arborvane-optimized-1": ("arborvane", "arborvane OptimizedModel, 1 thread"),
    "arborvane-model": ("arborvane", "arborvane Model"),
    "xgboost": ("xgboost", "XGBoost inplace_predict"),
    "lightgbm": ("lightgbm", "LightGBM predict"),
    "onnxruntime": ("onnxruntime", "ONNX Runtime (from LightGBM)"),
    "treelite": ("treelite", "treelite + tl2cgen (from XGBoost)"),
    "scikit-learn": ("scikit-learn", "scikit-learn"),
    "catboost": ("catboost", "CatBoost predict"),
}

FAMILY_PREDICTORS = {
    "gbm": ["arborvane-optimized", "arborvane-optimized-1", "arborvane-model", "xgboost",
            "lightgbm", "onnxruntime", "treelite", "scikit-learn"],
    "rf": ["arborvane-optimized", "arborvane-optimized-1", "arborvane-model", "xgboost",
           "lightgbm", "scikit-learn"],
    "gbm-oblivious": ["arborvane-optimized", "arborvane-optimized-1", "arborvane-model",
                      "catboost"],
}


def optimized_available():
    import arborvane
    return hasattr(arborvane.Model, "optimize_inference")


def serving_cases(datasets, sizes, catboost, optimized):
    """One row per (data set, family, predictor); the 2-thread OptimizedModel is the reference."""
    cases = []
    for dataset, info in datasets.items():
        if "folds" in info:
            continue
        task = info["task"]
        for family in FAMILIES:
            for predictor in FAMILY_PREDICTORS[family]:
                library, label = PREDICTORS[predictor]
                if predictor.startswith("arborvane-optimized") and not optimized:
                    continue
                if library == "catboost" and not catboost:
                    continue
                cases.append({
                    "id": f"{dataset}/serve-{family}/{label}",
                    "group": f"{dataset}/serve-{family}", "dataset": dataset, "task": task,
                    "kind": "serving", "model": f"serve-{family}", "family": family,
                    "library": library, "predictor": predictor, "label": label,
                    "matched": predictor == "arborvane-optimized",
                    "train_rows": sizes.forest_rows, "trees": sizes.trees, "depth": sizes.depth,
                })
    return cases


def _classification(case):
    return case["task"] == "classification"


def _train_arborvane(case, x, y):
    import arborvane
    algorithm = "rf" if case["family"] == "rf" else "gbm"
    kwargs = dict(algorithm=algorithm, task=case["task"], n_trees=case["trees"],
                  max_depth=case["depth"], canaries=0, physical_cores=THREADS, seed=0)
    if case["family"] == "gbm-oblivious":
        kwargs["tree_type"] = "oblivious"
    if algorithm == "gbm":
        kwargs["learning_rate"] = 0.1
    return arborvane.train(x, y, **kwargs)


def _train_xgboost(case, x, y):
    import xgboost
    common = dict(n_estimators=case["trees"], max_depth=case["depth"], tree_method="hist",
                  max_bin=128, n_jobs=THREADS, random_state=0)
    if case["family"] == "rf":
        cls = xgboost.XGBRFClassifier if _classification(case) else xgboost.XGBRFRegressor
        return cls(subsample=0.632, colsample_bynode=0.2, **common).fit(x, y).get_booster()
    cls = xgboost.XGBClassifier if _classification(case) else xgboost.XGBRegressor
    return cls(learning_rate=0.1, **common).fit(x, y).get_booster()


def _train_lightgbm(case, x, y):
    import lightgbm
    cls = lightgbm.LGBMClassifier if _classification(case) else lightgbm.LGBMRegressor
    kwargs = dict(n_estimators=case["trees"], max_depth=case["depth"],
                  num_leaves=2 ** case["depth"], max_bin=128, min_child_samples=1,
                  n_jobs=THREADS, random_state=0, verbose=-1)
    if case["family"] == "rf":
        kwargs.update(boosting_type="rf", bagging_fraction=0.632, bagging_freq=1,
                      feature_fraction_bynode=0.2)
    else:
        kwargs.update(learning_rate=0.1)
    return cls(**kwargs).fit(x, y).booster_


def _train_sklearn(case, x, y):
    from sklearn import ensemble
    if case["family"] == "rf":
        cls = (ensemble.RandomForestClassifier if _classification(case)
               else ensemble.RandomForestRegressor)
        return cls(n_estimators=case["trees"], max_depth=case["depth"], n_jobs=THREADS,
                   random_state=0).fit(x, y)
    cls = (ensemble.HistGradientBoostingClassifier if _classification(case)
           else ensemble.HistGradientBoostingRegressor)
    return cls(max_iter=case["trees"], max_depth=case["depth"], max_leaf_nodes=None,
               max_bins=128, early_stopping=False, random_state=0).fit(x, y)


def _train_catboost(case, x, y):
    import catboost
    cls = catboost.CatBoostClassifier if _classification(case) else catboost.CatBoostRegressor
    return cls(iterations=case["trees"], depth=case["depth"], learning_rate=0.1,
               border_count=127, thread_count=THREADS, random_seed=0, verbose=False,
               allow_writing_files=False).fit(x, y)


def _onnx_session(booster, n_features):
    import onnxmltools
    import onnxruntime
    from onnxmltools.convert.common.data_types import FloatTensorType
    model = onnxmltools.convert_lightgbm(
        booster, initial_types=[("input", FloatTensorType([None, n_features]))], zipmap=False)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = THREADS
    options.inter_op_num_threads = 1
    options.log_severity_level = 3  # the converter's declared label shape draws a warning
    return onnxruntime.InferenceSession(model.SerializeToString(), options,
                                        providers=["CPUExecutionProvider"])


def _treelite_predictor(booster, directory):
    import tl2cgen
    import treelite
    model = treelite.frontend.from_xgboost(booster)
    path = os.path.join(directory, "model.so")
    tl2cgen.export_lib(model, toolchain="gcc", libpath=path,
                       params={"parallel_comp": THREADS}, nthread=THREADS, verbose=False)
    return tl2cgen.Predictor(path, nthread=THREADS, verbose=False)


def build_predictor(case, x, y, directory):
    """(seconds to train the source model, predict function taking a float64 array)."""
    predictor, classification = case["predictor"], _classification(case)
    start = time.perf_counter()
    if predictor.startswith("arborvane"):
        model = _train_arborvane(case, x, y)
        trained = time.perf_counter() - start
        if predictor == "arborvane-optimized":
            model = model.optimize_inference(physical_cores=THREADS)
        elif predictor == "arborvane-optimized-1":
            model = model.optimize_inference(physical_cores=1)
        return trained, (model.predict_proba if classification else model.predict)
    if predictor in ("xgboost", "treelite"):
        booster = _train_xgboost(case, x, y)
        trained = time.perf_counter() - start
        if predictor == "xgboost":
            return trained, lambda rows: booster.inplace_predict(rows)
        import tl2cgen
        compiled = _treelite_predictor(booster, directory)
        return trained, lambda rows: compiled.predict(tl2cgen.DMatrix(rows, dtype="float64"))
    if predictor in ("lightgbm", "onnxruntime"):
        booster = _train_lightgbm(case, x, y)
        trained = time.perf_counter() - start
        if predictor == "lightgbm":
            return trained, lambda rows: booster.predict(rows, num_threads=THREADS)
        session = _onnx_session(booster, x.shape[1])
        output = 1 if classification else 0  # classifiers: label, then probabilities
        return trained, lambda rows: session.run(
            None, {"input": rows.astype(np.float32)})[output]
    if predictor == "scikit-learn":
        model = _train_sklearn(case, x, y)
        trained = time.perf_counter() - start
        return trained, (model.predict_proba if classification else model.predict)
    if predictor == "catboost":
        model = _train_catboost(case, x, y)
        trained = time.perf_counter() - start
        if classification:
            return trained, lambda rows: model.predict(rows, prediction_type="Probability",
                                                       thread_count=THREADS)
        return trained, lambda rows: model.predict(rows, thread_count=THREADS)
    raise ValueError(f"unknown predictor {predictor}")


def _median_seconds(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _latency_us(predict, rows, calls):
    singles = [np.ascontiguousarray(rows[i % len(rows): i % len(rows) + 1])
               for i in range(min(calls, 1000))]
    for row in singles[:10]:
        predict(row)
    times = []
    for i in range(calls):
        row = singles[i % len(singles)]
        start = time.perf_counter()
        predict(row)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def run_serving(case, config):
    sizes = config["sizes"]
    data_dir, dataset = config["data_dir"], case["dataset"]
    x, y, x_test = (load(data_dir, dataset, part) for part in ("x", "y", "x_test"))
    train = x[:case["train_rows"]], y[:case["train_rows"]]
    with tempfile.TemporaryDirectory(prefix="arborvane-serve-") as directory:
        fit_s, predict = build_predictor(case, *train, directory)
        predict(x_test[:100])  # warm-up
        predict(x_test)
        repeats = max(sizes["repeats"], 3)
        predict_s = _median_seconds(lambda: predict(x_test), repeats)
        big_s = _median_seconds(lambda: predict(x), sizes["repeats"])
        mode = "quick" if sizes["n_train"] < 100_000 else "full"
        latency = _latency_us(predict, x_test, LATENCY_CALLS[mode])
        checksum = float(np.asarray(predict(x_test[:1000]), dtype=np.float64).sum())
    return {"fit_s": fit_s, "predict_s": predict_s, "predict_rows": len(x_test),
            "big_s": big_s, "big_rows": len(x), "latency_us": latency, "checksum": checksum,
            "train_rows": len(train[0])}


def _fmt(value, digits=3):
    return "—" if value is None else f"{value:.{digits}g}"


def serving_section(cases, results, datasets):
    """Report lines: one table per (data set, family), ratios against the 2-thread
    OptimizedModel, plus the optimized model's 1 → 2 thread speed-up."""
    grouped = {}
    for case in cases:
        if case["kind"] == "serving":
            grouped.setdefault(case["group"], []).append(case)
    if not grouped:
        return []
    first_case = next(iter(grouped.values()))[0]
    trees, depth = first_case["trees"], first_case["depth"]
    lines = ["## Serving (prediction only)", "",
             "Each family trains one model per library on the first rows of the synthetic data "
             f"({trees} trees of depth {depth}, canaries=0 for arborvane), then times prediction of "
             "probabilities (classification) or values (regression): the test rows and all "
             "training rows as one batch (medians of at least 3 calls after a warm-up), and the "
             "median of single-row calls on a 1 × 28 NumPy array. Ratios are the predictor's "
             "time divided by the 2-thread arborvane OptimizedModel's (above 1: arborvane "
             "faster). ONNX Runtime serves the LightGBM model converted with onnxmltools "
             "(float32 input, converted inside the timed call); treelite + tl2cgen serve the "
             "XGBoost model compiled to C with gcc.", ""]
    for group, group_cases in grouped.items():
        dataset, family = group.split("/")
        info = datasets[dataset]
        first = results.get(group_cases[0]["id"], {})
        big_rows = first.get("big_rows", info["rows"])
        lines += [f"### {info['task']}: {FAMILIES[family.removeprefix('serve-')]}, "
                  f"trained on {group_cases[0]['train_rows']:,} rows", "",
                  f"| predictor | batch s ({info['test_rows']:,} rows) | rows/s "
                  f"| batch s ({big_rows:,} rows) | 1-row µs | batch × | large × | 1-row × "
                  "| others |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
        ours = next((results.get(c["id"]) for c in group_cases if c["matched"]), None)
        if ours and ours.get("status") != "ok":
            ours = None
        for case in group_cases:
            record = results.get(case["id"], {"status": "missing"})
            name = f"{case['label']} ({record.get('version', '?')})"
            if record["status"] != "ok":
                lines.append(f"| {name} | {record['status']} |" + " |" * 7)
                continue

            def compare(key):
                if not ours or case["matched"] or not ours.get(key):
                    return "—"
                value = record[key] / ours[key]
                return f"{value:.2f}×" if value < 10 else f"{value:.0f}×"
            lines.append(
                f"| {name} | {_fmt(record['predict_s'])} | "
                f"{record['predict_rows'] / record['predict_s']:,.0f} | {_fmt(record['big_s'])} "
                f"| {_fmt(record['latency_us'])} | {compare('predict_s')} | {compare('big_s')} "
                f"| {compare('latency_us')} | {record.get('others_cpu', 0.0):.0%} |")
        one = next((results.get(c["id"]) for c in group_cases
                    if c["predictor"] == "arborvane-optimized-1"), None)
        if ours and one and one.get("status") == "ok":
            lines += ["", f"OptimizedModel speed-up from 1 to 2 threads on {big_rows:,} rows: "
                          f"{one['big_s'] / ours['big_s']:.2f}×."]
        lines.append("")
    return lines
