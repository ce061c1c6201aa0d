"""Cluster rows: the 100-tree forest trained on a 2-worker Dask LocalCluster against one process.

Each row trains the forest on the first `forest_rows` synthetic rows. The one-process rows call
the library directly with 2 threads; the Dask rows start a LocalCluster of 2 worker processes
with 1 thread each (the same 2 cores) before the clock starts, then time everything a user
waits for: sending the data, growing the trees on the workers and returning one model. The
arborvane Dask row also checks that its model is byte for byte the one-process model. XGBoost
(its own random forest, one process and its Dask interface) shows what a peer's cluster mode
costs on the same data.
"""

import statistics
import time

import numpy as np

from bench.common import load, median_seconds

# row -> (library, label)
ROWS = {
    "arborvane": ("arborvane", "arborvane train, 1 process × 2 threads"),
    "arborvane-dask": ("arborvane", "arborvane_dask.train_forest, 2 workers × 1 thread"),
    "xgboost": ("xgboost", "XGBoost XGBRF, 1 process × 2 threads"),
    "xgboost-dask": ("xgboost", "XGBoost DaskXGBRF, 2 workers × 1 thread"),
}
REFERENCE = "arborvane"


def cluster_cases(datasets, sizes):
    cases = []
    for dataset, info in datasets.items():
        if not dataset.startswith("synthetic") or info["task"] != "classification":
            continue
        for row, (library, label) in ROWS.items():
            cases.append({
                "id": f"{dataset}/cluster-rf/{label}", "group": f"{dataset}/cluster-rf",
                "dataset": dataset, "task": info["task"], "kind": "cluster",
                "model": "cluster-rf", "row": row, "library": library, "label": label,
                "matched": row == REFERENCE, "train_rows": sizes.forest_rows,
                "trees": sizes.trees, "depth": sizes.depth,
            })
    return cases


def _settings(case):
    return dict(n_trees=case["trees"], max_depth=case["depth"], seed=0)


def _xgboost_kwargs(case):
    return dict(n_estimators=case["trees"], max_depth=case["depth"], tree_method="hist",
                max_bin=128, subsample=0.632, colsample_bynode=0.2, random_state=0)


def _local_fit(case, x, y):
    if case["row"] == "arborvane":
        import arborvane
        return lambda: arborvane.train(x, y, algorithm="rf", physical_cores=2, canaries=0,
                                       **_settings(case))
    import xgboost
    return lambda: xgboost.XGBRFClassifier(n_jobs=2, **_xgboost_kwargs(case)).fit(x, y)


def _dask_fit(case, x, y, client):
    if case["row"] == "arborvane-dask":
        import arborvane_dask
        return lambda: arborvane_dask.train_forest(client, x, y, **_settings(case))
    import dask.array as da
    import xgboost.dask

    def fit():
        # Two row blocks, one per worker, as XGBoost's data-parallel training expects.
        chunk = (len(x) + 1) // 2
        model = xgboost.dask.DaskXGBRFClassifier(**_xgboost_kwargs(case))
        model.client = client
        return model.fit(da.from_array(x, chunks=(chunk, x.shape[1])),
                         da.from_array(y, chunks=chunk))
    return fit


def run_cluster(case, config):
    sizes = config["sizes"]
    x, y = (load(config["data_dir"], case["dataset"], part) for part in ("x", "y"))
    x, y = np.ascontiguousarray(x[:case["train_rows"]]), y[:case["train_rows"]]
    repeats = max(1, min(sizes["repeats"], 2))
    if case["row"] in ("arborvane", "xgboost"):
        fit = _local_fit(case, x, y)
        fit()  # warm-up
        return {"fit_s": median_seconds(fit, repeats), "train_rows": len(x)}

    import distributed
    started = time.perf_counter()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        startup_s = time.perf_counter() - started
        fit = _dask_fit(case, x, y, client)
        fit()  # warm-up: imports on the workers
        times = []
        model = None
        for _ in range(repeats):
            start = time.perf_counter()
            model = fit()
            times.append(time.perf_counter() - start)
    record = {"fit_s": statistics.median(times), "fit_times": times, "startup_s": startup_s,
              "train_rows": len(x)}
    if case["row"] == "arborvane-dask":
        import arborvane
        local = arborvane.train(x, y, algorithm="rf", physical_cores=2, canaries=0,
                                **_settings(case))
        record["identical"] = model.serialize() == local.serialize()
    return record


def cluster_section(cases, results, datasets):
    """Report lines: one table per data set, each row's time against the one-process
    arborvane forest."""
    grouped = {}
    for case in cases:
        if case["kind"] == "cluster":
            grouped.setdefault(case["group"], []).append(case)
    if not grouped:
        return []
    first = next(iter(grouped.values()))[0]
    lines = ["## Forest training on a Dask cluster", "",
             f"The {first['trees']}-tree forest of depth {first['depth']} trained on the first "
             f"{first['train_rows']:,} synthetic rows: in one process with 2 threads, and on a "
             "Dask LocalCluster of 2 worker processes × 1 thread on the same machine (cluster "
             "start-up not timed; sending the data, growing and returning the model timed). "
             "Overhead × is the row's time divided by arborvane's one-process time; for XGBoost "
             "the cluster row is divided by its own one-process time. Identical: the arborvane "
             "cluster model serializes to the same bytes as the one-process model.", ""]
    for group, group_cases in grouped.items():
        dataset = group.split("/")[0]
        lines += [f"### {datasets[dataset]['task']}", "",
                  "| row | fit s | overhead × | cluster start s | identical | others |",
                  "| --- | ---: | ---: | ---: | --- | ---: |"]
        by_row = {case["row"]: results.get(case["id"], {"status": "missing"})
                  for case in group_cases}
        for case in group_cases:
            record = by_row[case["row"]]
            name = f"{case['label']} ({record.get('version', '?')})"
            if record["status"] != "ok":
                lines.append(f"| {name} | {record['status']} |" + " |" * 4)
                continue
            base = by_row["xgboost" if case["library"] == "xgboost" else REFERENCE]
            ratio = (f"{record['fit_s'] / base['fit_s']:.2f}×"
                     if base.get("status") == "ok" and base is not record else "—")
            startup = f"{record['startup_s']:.1f}" if "startup_s" in record else "—"
            identical = {True: "yes", False: "NO"}.get(record.get("identical"), "—")
            lines.append(f"| {name} | {record['fit_s']:.3g} | {ratio} | {startup} | "
                         f"{identical} | {record.get('others_cpu', 0.0):.0%} |")
        lines.append("")
    return lines
