"""Model.deserialize on random text and on mutations of real documents: it returns a model or
raises ValueError (TypeError for a non-string). A model it returns predicts, and its own
document deserializes to a model that writes the same document and predicts the same."""

import json
import math
import sys

import atheris
import numpy as np

import arborvane

PROBES = [-math.inf, -1e300, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, 1e300, math.inf, math.nan]


def probe_rows(model):
    """Rows over the numeric range for the model's features; boolean features take 0 or 1."""
    features = json.loads(model.serialize())["input_schema"]["features"]
    boolean = [feature["logical_type"] == "boolean" for feature in features]
    return np.array([[float(v > 0.5) if b else v for b in boolean] for v in PROBES]).reshape(
        len(PROBES), len(boolean))


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    text = fdp.ConsumeUnicodeNoSurrogates(len(data)) if fdp.ConsumeBool() else data.decode(
        "utf-8", errors="surrogateescape")
    try:
        model = arborvane.Model.deserialize(text)
    except ValueError:
        return
    except (TypeError, UnicodeEncodeError):
        return  # text with lone surrogates is not a str the module can read
    again = arborvane.Model.deserialize(model.serialize())
    assert again.serialize() == model.serialize()
    rows = probe_rows(model)
    if rows.shape[1] > 4096:
        return  # wide models make large probes for no gain
    assert np.array_equal(again.predict(rows), model.predict(rows), equal_nan=True)
    if model.task == "classification":
        assert np.array_equal(again.predict_proba(rows), model.predict_proba(rows), equal_nan=True)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
