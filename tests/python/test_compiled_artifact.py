"""The compiled artifact from Python: serialize_compiled / deserialize_compiled round-trip every
model kind, refuse what they must with the exact texts, and examine the header first."""

import inspect
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import arborvane
from test_optimized_model import MODEL_KINDS, random_rows, train_kind, training_data


def whole(message):
    return re.escape(message) + "$"


@pytest.fixture(scope="module", params=MODEL_KINDS.values(), ids=MODEL_KINDS.keys())
def optimized(request):
    return train_kind(request.param).optimize_inference()


def test_every_kind_round_trips(optimized):
    artifact = optimized.serialize_compiled()
    assert type(artifact) is bytes and artifact[:8] == b"AVCA\x01\x00\x01\x00"
    loaded = arborvane.OptimizedModel.deserialize_compiled(artifact)
    assert type(loaded) is arborvane.OptimizedModel
    x = random_rows(500, 4)
    assert np.array_equal(loaded.predict(x), optimized.predict(x), equal_nan=True)
    if optimized.task == "classification":
        assert np.array_equal(loaded.predict_proba(x), optimized.predict_proba(x))
    assert loaded.serialize() == optimized.serialize()
    assert loaded.serialize_compiled() == artifact
    for name in ("algorithm", "task", "tree_type", "criterion", "tree_count", "n_trees", "max_depth",
                 "seed", "class_labels"):
        assert getattr(loaded, name) == getattr(optimized, name), name
    # Bytes after the artifact are ignored; a core request above the machine's is capped.
    again = arborvane.OptimizedModel.deserialize_compiled(artifact + b"\x00garbage", 10_000)
    assert np.array_equal(again.predict(x), optimized.predict(x), equal_nan=True)


@pytest.fixture(scope="module")
def artifact():
    return train_kind(MODEL_KINDS["gbm-regression"]).optimize_inference().serialize_compiled()


HEADER_ERRORS = [
    (b"AVCA\x01\x00\x01", "Compiled artifact is too short: expected at least 8 bytes, found 7."),
    (b"", "Compiled artifact is too short: expected at least 8 bytes, found 0."),
    (bytes([80, 75, 3, 4, 20, 0, 0, 0]), "Compiled artifact has invalid magic bytes: [80, 75, 3, 4]."),
    (b"AVCA\x02\x00\x01\x00", "Unsupported compiled artifact version: 2."),
    (b"AVCA\x01\x00\x00\x00", "Unsupported compiled artifact backend: 0."),
    (b"AVCA\x01\x00\x01\x01", "Unsupported compiled artifact backend: 257."),
]


@pytest.mark.parametrize("data,message", HEADER_ERRORS)
def test_header_errors_come_first(artifact, data, message):
    inputs = [data] if len(data) < 8 else [data, data + artifact[8:]]
    for cores in (None, 0):
        for given_bytes in inputs:
            with pytest.raises(ValueError, match=whole(message)):
                arborvane.OptimizedModel.deserialize_compiled(given_bytes, cores)


def test_payload_and_core_count_errors(artifact):
    load = arborvane.OptimizedModel.deserialize_compiled
    with pytest.raises(ValueError, match=r"^Failed to decode compiled artifact: .+\.$"):
        load(artifact[:8], 0)
    with pytest.raises(ValueError, match=r"^Failed to decode compiled artifact: .+\.$"):
        load(artifact[:-1])
    with pytest.raises(
        ValueError,
        match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$",
    ):
        load(artifact, 0)


def test_argument_rules(artifact):
    load = arborvane.OptimizedModel.deserialize_compiled
    assert str(inspect.signature(load)) == "(serialized, physical_cores=None)"
    assert str(inspect.signature(
        train_kind(MODEL_KINDS["dt-cart-regression"]).optimize_inference().serialize_compiled)) == "()"
    for wrong in (bytearray(artifact), memoryview(artifact), artifact.decode("latin-1"), None):
        with pytest.raises(TypeError, match=r"^argument 'serialized': "):
            load(wrong)
    with pytest.raises(TypeError, match=r"^argument 'physical_cores': "):
        load(artifact, "2")
    with pytest.raises(OverflowError):
        load(artifact, -1)
    assert load(serialized=artifact, physical_cores=1).tree_count == 20


def test_string_labels_are_refused_and_never_restored():
    x, signal = training_data(300)
    model = arborvane.train(x, np.where(signal > 0, "high", "low"), canaries=0, max_depth=4)
    optimized = model.optimize_inference()
    with pytest.raises(ValueError, match=whole(
            "Compiled serialization is not supported for models trained with string class labels.")):
        optimized.serialize_compiled()
    numeric = arborvane.train(x, (signal > 0).astype(np.int64), canaries=0, max_depth=4)
    loaded = arborvane.OptimizedModel.deserialize_compiled(
        numeric.optimize_inference().serialize_compiled())
    assert loaded.predict(x[:3]).dtype == np.float64


@settings(max_examples=200, deadline=None)
@given(cut=st.integers(min_value=0, max_value=100_000), flip=st.integers(min_value=0, max_value=255),
       at=st.integers(min_value=8, max_value=100_000))
def test_damaged_artifacts_fail_cleanly_or_predict(cut, flip, at):
    x = np.arange(40.0).reshape(20, 2)
    model = arborvane.train(x, np.arange(20) % 3, algorithm="rf", n_trees=3, canaries=0,
                            max_depth=3, seed=1)
    data = bytearray(model.optimize_inference(1).serialize_compiled())
    data[at % len(data)] = flip
    data = bytes(data[: max(8, len(data) - cut % len(data))])
    try:
        loaded = arborvane.OptimizedModel.deserialize_compiled(data, 1)
    except ValueError:
        return
    loaded.predict(x)
    loaded.predict_proba(x)
