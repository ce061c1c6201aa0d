#pragma once

// predict() and predict_proba() for Model and OptimizedModel alike: input conversion, polars
// lazy frames in windows of 10000 rows, the core call with the interpreter lock released,
// string-label decoding and the result arrays. A predictor that reads dense arrays in place
// (OptimizedModel) gets plain NumPy arrays without any conversion.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/adapters.hpp"
#include "bindings/python/allocation.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/raw_array.hpp"
#include "bindings/python/results.hpp"
#include "core/lib/model.hpp"
#include "platform/overloaded.hpp"

namespace arborvane::python {

inline constexpr std::uint64_t kLazyFrameWindow = 10000;

template <class Predictor>
concept ReadsRawMatrices = requires(const Predictor& p, const core::RawMatrix& m) {
  p.predict_raw_matrix(m);
  p.predict_proba_raw_matrix(m);
};

// Runs without the interpreter lock: touches no Python object. `values` selects point
// predictions (true) or probabilities.
template <bool values, class Predictor>
auto predict_input(const Predictor& predictor, InferenceInput& input) {
  using platform::Overloaded;
  using Output = std::conditional_t<values, std::vector<double>, core::ProbabilityRows>;
  using Result = std::expected<Output, core::PredictError>;
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<const data::Table>& table) -> Result {
            if constexpr (values) {
              return predictor.predict_prepared_table(*table);
            } else {
              return predictor.predict_proba_prepared_table(*table);
            }
          },
          [&](FeatureMatrix& matrix) -> Result {
            return std::visit(
                Overloaded{
                    [&](MatrixRows& rows) -> Result {
                      if constexpr (values) {
                        return predictor.predict_rows(std::move(rows.rows));
                      } else {
                        return predictor.predict_proba_rows(std::move(rows.rows));
                      }
                    },
                    [&](MatrixColumns& columns) -> Result {
                      if constexpr (values) {
                        return predictor.predict_matrix_columns(std::move(columns.columns),
                                                                columns.n_rows);
                      } else {
                        return predictor.predict_proba_matrix_columns(std::move(columns.columns),
                                                                      columns.n_rows);
                      }
                    },
                },
                matrix.form);
          },
          [&](NamedColumns& columns) -> Result {
            if constexpr (values) {
              return predictor.predict_named_columns(std::move(columns));
            } else {
              return predictor.predict_proba_named_columns(std::move(columns));
            }
          },
          [&](SparseBinaryColumns& sparse) -> Result {
            if constexpr (values) {
              return predictor.predict_sparse_binary_columns(sparse.n_rows, sparse.n_columns,
                                                             sparse.columns);
            } else {
              return predictor.predict_proba_sparse_binary_columns(sparse.n_rows,
                                                                   sparse.n_columns,
                                                                   sparse.columns);
            }
          },
      },
      input);
}

// Rows times trees from which a prediction is worth a helper thread so that Ctrl-C can stop
// it (tens of milliseconds and more); smaller ones run in place.
inline constexpr std::uint64_t kInterruptiblePredictionWork = std::uint64_t{1} << 20;

// Runs `work` with the lock released: interruptible by Ctrl-C when it is long.
template <class Work>
auto run_prediction(std::uint64_t rows, std::uint64_t trees, Work&& work) {
  std::uint64_t size = 0;
  const bool long_call =
      __builtin_mul_overflow(rows, trees, &size) || size >= kInterruptiblePredictionWork;
  auto result = long_call ? interruptible(work) : without_gil(work);
  if (!result) raise_core_error(result.error());
  return std::move(*result);
}

// Converts one input (or window) and predicts it with the lock released.
template <bool values, class Predictor>
auto predict_once(PyObject* x, const Predictor& predictor) {
  if constexpr (ReadsRawMatrices<Predictor>) {
    if (const std::optional<core::RawMatrix> raw = raw_array_view(x)) {
      ensure_allocatable(raw->n_rows, 2 * sizeof(double), "A prediction of that many rows");
      return run_prediction(raw->n_rows, predictor.tree_count(), [&] {
        if constexpr (values) {
          return predictor.predict_raw_matrix(*raw);
        } else {
          return predictor.predict_proba_raw_matrix(*raw);
        }
      });
    }
  }
  InferenceInput input = build_inference_input(x);
  return run_prediction(inference_row_count(input), predictor.tree_count(),
                        [&] { return predict_input<values>(predictor, input); });
}

// Runs `on_window` for every window of 10000 rows of a polars lazy frame, in order.
template <class OnWindow>
void for_each_lazy_window(PyObject* frame, OnWindow&& on_window) {
  std::uint64_t offset = 0;
  while (true) {
    PyRef sliced = checked(PyObject_CallMethod(frame, "slice", "KK",
                                               static_cast<unsigned long long>(offset),
                                               static_cast<unsigned long long>(kLazyFrameWindow)));
    PyRef window = call_method(sliced.get(), "collect");
    const std::uint64_t rows = row_count(window.get());
    if (rows == 0) return;
    on_window(window.get());
    if (rows < kLazyFrameWindow) return;
    offset += rows;
  }
}

// An exact NumPy array is never a lazy frame; skipping the probe keeps single rows cheap.
inline bool maybe_lazy_frame(PyObject* x) { return !is_plain_array(x) && is_polars_lazyframe(x); }

// The result of predict(x): float64 values, or the label strings of a string-labelled model.
template <class Predictor>
PyRef predict_values(PyObject* x, const Predictor& predictor,
                     const std::optional<std::vector<std::string>>& labels) {
  std::vector<double> predictions;
  if (maybe_lazy_frame(x)) {
    for_each_lazy_window(x, [&](PyObject* window) {
      std::vector<double> part = predict_once<true>(window, predictor);
      predictions.insert(predictions.end(), part.begin(), part.end());
    });
  } else {
    predictions = predict_once<true>(x, predictor);
  }
  if (labels) return label_array(predictions, *labels);
  return float_array(std::move(predictions));
}

// The result of predict_proba(x): rows x classes float64.
template <class Predictor>
PyRef predict_probabilities(PyObject* x, const Predictor& predictor) {
  core::ProbabilityRows probabilities;
  if (maybe_lazy_frame(x)) {
    for_each_lazy_window(x, [&](PyObject* window) {
      core::ProbabilityRows part = predict_once<false>(window, predictor);
      probabilities.n_classes = part.n_classes;
      probabilities.n_rows += part.n_rows;
      probabilities.values.insert(probabilities.values.end(), part.values.begin(),
                                  part.values.end());
    });
    if (probabilities.n_rows == 0) {
      // An empty frame still has the model's class columns.
      probabilities.n_classes = predictor.class_labels().value_or(std::vector<double>{}).size();
    }
  } else {
    probabilities = predict_once<false>(x, predictor);
  }
  return float_matrix(std::move(probabilities.values), probabilities.n_rows,
                      probabilities.n_classes);
}

}  // namespace arborvane::python
