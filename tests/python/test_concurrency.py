"""Threads sharing models and inputs get what one thread gets, and repeated use holds on to
neither memory nor references.

Run as a script for the long leak measurement:
    python tests/python/test_concurrency.py [cycles, default 10000]
"""

import ctypes
import gc
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import arborvane

N_THREADS = 8

KINDS = {
    "dt-classification": dict(algorithm="dt", tree_type="c45"),
    "dt-regression": dict(algorithm="dt", tree_type="oblivious", task="regression"),
    "rf-classification": dict(algorithm="rf", n_trees=8, seed=3, compute_oob=True),
    "rf-regression": dict(algorithm="rf", tree_type="randomized", n_trees=8, task="regression"),
    "gbm-classification": dict(algorithm="gbm", tree_type="oblivious", n_trees=8, bootstrap=True),
    "gbm-regression": dict(algorithm="gbm", n_trees=8, task="regression", seed=5),
}


def data(n_rows=300):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n_rows, 4))
    x[:, 1] = x[:, 1] > 0
    x[::17, 2] = np.nan
    y_class = (x[:, 0] + x[:, 1] > 0.5).astype(np.int64)
    y_reg = x[:, 0] * 2.0 + x[:, 1] - np.nan_to_num(x[:, 2])
    return x, y_class, y_reg


def targets(settings, y_class, y_reg):
    return y_reg if settings.get("task") == "regression" else y_class


def predictors(model):
    """Every object that predicts for `model`; each must give the model's own results."""
    return [model, model.optimize_inference(physical_cores=2)]


def predict_everything(predictor, x, classification):
    out = [predictor.predict(x), predictor.predict(x.tolist())]
    if classification:
        out.append(predictor.predict_proba(x))
    return out


def run_threads(work):
    """Runs work(i) on N_THREADS threads released together; re-raises the first failure."""
    barrier = threading.Barrier(N_THREADS)
    results = [None] * N_THREADS
    errors = []

    def body(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as error:  # carried to the test thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(N_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def same(a, b):
    return len(a) == len(b) and all(
        np.array_equal(np.asarray(p), np.asarray(q), equal_nan=True) for p, q in zip(a, b))


@pytest.mark.parametrize("kind", KINDS)
def test_threads_predicting_and_training_at_once_agree_with_one_thread(kind):
    settings = KINDS[kind]
    x, y_class, y_reg = data()
    y = targets(settings, y_class, y_reg)
    classification = settings.get("task") != "regression"
    model = arborvane.train(x, y, physical_cores=1, **settings)
    document = model.serialize()
    expected = predict_everything(model, x, classification)
    subjects = predictors(model)

    def work(i):
        # Half the threads predict with the shared objects while the other half train.
        if i % 2 == 0:
            return [same(predict_everything(p, x, classification), expected) for p in subjects]
        trained = arborvane.train(x, y, physical_cores=1 + i % 4, **settings)
        return [trained.serialize() == document,
                same(predict_everything(trained, x, classification), expected)]

    assert run_threads(work) == [[True] * (len(subjects) if i % 2 == 0 else 2)
                                 for i in range(N_THREADS)]


def test_threads_deserializing_one_document_agree():
    x, y_class, _ = data()
    document = arborvane.train(x, y_class, algorithm="rf", n_trees=20, seed=1).serialize()
    texts = run_threads(lambda i: arborvane.Model.deserialize(document).serialize())
    assert texts == [document] * N_THREADS


def test_threads_loading_and_writing_one_artifact_agree():
    x, y_class, _ = data()
    optimized = arborvane.train(x, y_class, algorithm="rf", n_trees=20, seed=1).optimize_inference(1)
    artifact = optimized.serialize_compiled()
    expected = optimized.predict_proba(x)

    def work(i):
        # Half the threads load the shared bytes while the other half write the shared model.
        if i % 2 == 0:
            loaded = arborvane.OptimizedModel.deserialize_compiled(artifact, 1)
            return [loaded.serialize_compiled() == artifact,
                    np.array_equal(loaded.predict_proba(x), expected)]
        return [optimized.serialize_compiled() == artifact, True]

    assert run_threads(work) == [[True, True]] * N_THREADS


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use():
    """Bytes the C allocator has handed out and not had back (glibc), after a collection."""
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


class Inputs:
    """One set of inputs of every form, reused by every cycle."""

    def __init__(self):
        self.x, self.y_class, self.y_reg = data(120)
        self.rows = self.x.tolist()
        self.frame = pd.DataFrame(self.x, columns=["a", "b", "c", "d"])
        self.named = {f"f{j}": self.x[:, j].tolist() for j in range(4)}
        self.binary = (self.x[:, :2] > 0).astype(np.float64)

    def objects(self):
        return [self.x, self.y_class, self.y_reg, self.rows, self.frame, self.named, self.binary]


def cycle(inputs):
    """Trains, predicts, serializes and deserializes a model of every kind once."""
    for settings in KINDS.values():
        y = targets(settings, inputs.y_class, inputs.y_reg)
        model = arborvane.train(inputs.x, y, **settings)
        for form in (inputs.x, inputs.rows, inputs.frame, inputs.named):
            model.predict(form)
        if settings.get("task") != "regression":
            model.predict_proba(inputs.x)
        again = arborvane.Model.deserialize(model.serialize())
        again.predict(inputs.x)
    sparse = arborvane.train(inputs.binary, inputs.y_class, canaries=0)
    sparse.predict(inputs.binary)
    try:
        model.predict(inputs.rows[:3] + [[1.0]])  # a failing call must release what it took
    except ValueError:
        pass


def test_repeated_use_keeps_references_and_memory_flat():
    inputs = Inputs()
    for _ in range(10):
        cycle(inputs)
    counts = [sys.getrefcount(o) for o in inputs.objects()]
    before = heap_in_use()
    cycles = 60
    for _ in range(cycles):
        cycle(inputs)
    grown = heap_in_use() - before
    assert [sys.getrefcount(o) for o in inputs.objects()] == counts
    # Caches settle within a few KiB; keeping one model, document or input copy per cycle
    # would add hundreds of KiB.
    assert grown < 48 * 1024, f"{grown} bytes more after {cycles} cycles"


def measure(cycles):
    inputs = Inputs()
    for _ in range(20):
        cycle(inputs)
    counts = [sys.getrefcount(o) for o in inputs.objects()]
    start_rss, start_heap = rss_bytes(), heap_in_use()
    print(f"after warm-up: RSS {start_rss / 2**20:.1f} MiB, heap {start_heap / 2**20:.2f} MiB")
    step = max(1, cycles // 5)
    for done in range(1, cycles + 1):
        cycle(inputs)
        if done % step == 0:
            print(f"{done:>6} cycles: RSS {rss_bytes() / 2**20:.1f} MiB, "
                  f"heap {heap_in_use() / 2**20:.2f} MiB")
    same_counts = [sys.getrefcount(o) for o in inputs.objects()] == counts
    print(f"input reference counts unchanged: {same_counts}")
    print(f"RSS grew {(rss_bytes() - start_rss) / 2**10:.0f} KiB, "
          f"heap {(heap_in_use() - start_heap) / 2**10:.1f} KiB")


if __name__ == "__main__":
    measure(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000)
