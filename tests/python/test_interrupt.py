"""Ctrl-C stops training and long predictions; the interpreter carries on as before."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import arborvane

# Each call would run for many minutes: only the interrupt can end it. The script checks that
# the interrupt surfaced as KeyboardInterrupt, that no reference to the inputs leaked, and that
# the next training gives exactly what it gives in a fresh process.
SCRIPT = r"""
import os, signal, sys, threading, time
import numpy as np
import arborvane

rng = np.random.default_rng(0)
x = rng.normal(size=(4000, 6))
y = x[:, 0] + rng.normal(size=4000)
small = lambda: arborvane.train(x[:300], y[:300], algorithm="gbm", n_trees=10).serialize()
expected = small()
references = (sys.getrefcount(x), sys.getrefcount(y))

case = sys.argv[1]
if case == "predict":
    model = arborvane.train(x[:300], y[:300], algorithm="rf", n_trees=4000, max_depth=3, canaries=0)
    rows = np.repeat(x, 250, axis=0)
    call = lambda: model.predict(rows)
elif case == "forest":
    call = lambda: arborvane.train(x, y, algorithm="rf", n_trees=10**5)
elif case == "forest-one-thread":
    call = lambda: arborvane.train(x, y, algorithm="rf", n_trees=10**5, physical_cores=1)
elif case == "boosting":
    call = lambda: arborvane.train(x, y, algorithm="gbm", n_trees=10**5, canaries=0, learning_rate=1e-9)

def interrupt_soon():
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_soon, daemon=True).start()
try:
    call()
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
if case == "predict":
    del rows
assert (sys.getrefcount(x), sys.getrefcount(y)) == references
assert small() == expected
print("usable")
"""


@pytest.mark.parametrize("case", ["forest", "forest-one-thread", "boosting", "predict"])
def test_ctrl_c_stops_the_call_and_the_interpreter_carries_on(case):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, case],
        capture_output=True,
        text=True,
        timeout=300,  # generous: it only has to stop at all
        env=environment,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "usable"]


def test_results_do_not_depend_on_the_calling_thread():
    # On the main thread training runs on a helper thread that Ctrl-C can stop; elsewhere it
    # runs in place. Both give the same model.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 5))
    y = (x[:, 0] + 0.3 * rng.normal(size=3000) > 0).astype(np.int64)
    settings = [{"algorithm": "rf", "n_trees": 8}, {"algorithm": "gbm", "n_trees": 20}, {"tree_type": "oblivious"}]
    for kwargs in settings:
        main = arborvane.train(x, y, **kwargs)
        other = []
        worker = threading.Thread(target=lambda: other.append(arborvane.train(x, y, **kwargs)))
        worker.start()
        worker.join()
        assert main.serialize() == other[0].serialize()
        assert np.array_equal(main.predict_proba(np.repeat(x, 200, axis=0)), other[0].predict_proba(np.repeat(x, 200, axis=0)))
