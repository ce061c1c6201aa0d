#pragma once

namespace arborvane::platform {

// One visitor from several lambdas: std::visit(Overloaded{[](const A&) {...}, ...}, variant).
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace arborvane::platform
