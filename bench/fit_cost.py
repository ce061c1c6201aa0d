"""What a fit costs, library by library: CPU seconds on one thread, wall seconds on two, and
the peak resident memory the fit adds over its input.

    python -m bench.fit_cost                      # every compared training row, 1 and 2 threads
    python -m bench.fit_cost --only gbm/ --threads 1
    python -m bench.fit_cost --only synthetic_classification/gbm/ --threads 2 --repeats 1

The rows are the suite's own (bench/cases.py: the same data, settings and peers); each fit runs
in a fresh process that loads the data, warms the library up on a few rows, then measures one
fit: CPU time from getrusage (every thread of the process), wall time, and VmHWM over VmRSS
from /proc/self/status after resetting the peak. One-thread CPU seconds are the fair compare on
a shared machine, where wall times of two threads depend on what else runs. Data sets are
written once to --data (default: a folder in the temporary directory named after the sizes)
and reused by later runs.
"""

import argparse
import dataclasses
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench import cases as suite
from bench.common import SYNTHETIC_SEEDS, PeakAdded, load, synthetic

ROOT = Path(__file__).resolve().parent.parent
# The peers each target of the training issue is measured against, per model kind.
PEERS = {
    "gbm": ["LightGBM GOSS", "XGBoost hist"],
    "gbm-oblivious": ["CatBoost"],
    "rf": ["LightGBM rf", "XGBoost XGBRF"],
    "rf-randomized": ["scikit-learn ExtraTrees"],
    "dt": [],
}
THREAD_KEYS = ("physical_cores", "n_jobs", "nthread", "thread_count")


def write_data(directory, sizes):
    directory.mkdir(parents=True, exist_ok=True)
    datasets = {}
    for task, seed in SYNTHETIC_SEEDS.items():
        name = f"synthetic_{task}"
        datasets[name] = {"task": task, "features": 28, "classes": 2 if task == "classification"
                          else 0}
        if (directory / f"{name}.y.npy").exists():
            continue
        import numpy as np
        x, y, _, _ = synthetic(task, sizes.n_train, 1, seed=seed)
        np.save(directory / f"{name}.x.npy", x)
        np.save(directory / f"{name}.y.npy", y)
    return datasets


def training_cases(datasets, sizes, only):
    """The compared arborvane row and its peers for every model kind on the synthetic data."""
    found = []
    for name, info in datasets.items():
        for case in suite.model_cases(name, info["task"], info["features"], info["classes"],
                                      sizes, catboost=True, serialize=False, synthetic=True):
            wanted = case["matched"] or case["label"] in PEERS.get(case["model"], [])
            if wanted and (only is None or only in case["id"]):
                found.append(case)
    return found


def with_threads(case, threads):
    kwargs = dict(case["kwargs"])
    for key in THREAD_KEYS:
        if key in kwargs:
            kwargs[key] = threads
    return {**case, "kwargs": kwargs, "threads": threads}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def worker(job):
    """Runs in the fresh process: one warm-up fit on a few rows, then the measured fit."""
    import gc

    from bench.worker import fit_function

    case, data_dir = job["case"], job["data_dir"]
    x, y = load(data_dir, case["dataset"], "x"), load(data_dir, case["dataset"], "y")
    if case.get("train_rows"):
        x, y = x[:case["train_rows"]], y[:case["train_rows"]]
    fit = fit_function(case)
    fit(x[:2000], y[:2000])
    gc.collect()
    with PeakAdded() as peak:
        cpu, wall = cpu_seconds(), time.perf_counter()
        fit(x, y)
        wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
    return {"cpu_s": cpu, "wall_s": wall, "peak_mib": peak.mib}


def run_one(case, data_dir):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = str(case["threads"])
    job = json.dumps({"case": case, "data_dir": str(data_dir)})
    done = subprocess.run([sys.executable, "-m", "bench.fit_cost", "--worker", job], env=env,
                          capture_output=True, text=True, check=False)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"{case['id']} failed:\n{done.stderr[-2000:]}")
    return json.loads(lines[-1])


def ratio(peer, ours):
    return f"{peer / ours:.2f}×" if ours > 0 else "—"


def report(results):
    """One Markdown table: per row and thread count, the medians and peer ÷ arborvane."""
    lines = ["| row | threads | CPU s | wall s | peak MiB | CPU: peer ÷ arborvane "
             "| wall: peer ÷ arborvane | memory: arborvane ÷ peer |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    ours = {(r["group"], r["threads"]): r for r in results if r["library"] == "arborvane"}
    for r in results:
        base = ours.get((r["group"], r["threads"]))
        compare = ["", "", ""]
        if base is not None and r is not base:
            compare = [ratio(r["cpu_s"], base["cpu_s"]), ratio(r["wall_s"], base["wall_s"]),
                       ratio(base["peak_mib"], r["peak_mib"])]
        lines.append(f"| {r['id']} | {r['threads']} | {r['cpu_s']:.2f} | {r['wall_s']:.2f} "
                     f"| {r['peak_mib']:.0f} | " + " | ".join(compare) + " |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m bench.fit_cost",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--only", default=None, help="rows whose id contains this text")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--repeats", type=int, default=1,
                        help="fresh processes per row; the medians are reported")
    parser.add_argument("--rows", type=int, default=suite.FULL.n_train)
    parser.add_argument("--forest-rows", type=int, default=suite.FULL.forest_rows)
    parser.add_argument("--data", type=Path, default=None, help="folder for the data sets")
    parser.add_argument("--json", type=Path, default=None, help="also write the records here")
    args = parser.parse_args(argv)
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return 0

    sizes = dataclasses.replace(suite.FULL, n_train=args.rows,
                                forest_rows=min(args.forest_rows, args.rows))
    data_dir = args.data or Path(tempfile.gettempdir()) / f"arborvane-fit-cost-{args.rows}"
    datasets = write_data(data_dir, sizes)
    results = []
    for case in training_cases(datasets, sizes, args.only):
        for threads in (int(t) for t in args.threads.split(",")):
            runs = [run_one(with_threads(case, threads), data_dir) for _ in range(args.repeats)]
            record = {key: case[key] for key in ("id", "group", "library")}
            record["threads"] = threads
            for key in ("cpu_s", "wall_s", "peak_mib"):
                record[key] = statistics.median(run[key] for run in runs)
            results.append(record)
            print(f"{case['id']} threads={threads}: CPU {record['cpu_s']:.2f} s, wall "
                  f"{record['wall_s']:.2f} s, peak +{record['peak_mib']:.0f} MiB", flush=True)
    print()
    print(report(results))
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
