#pragma once

// Random values of any model type, made by walking its descriptors: the tests cover every
// type of the model without a hand-written generator per type.

#include <quenda/store/model/describe.hpp>

#include <cstdint>
#include <random>
#include <string>

namespace model_test {

using quenda::json::detail::TypeOps;

class Random {
public:
    explicit Random(std::uint64_t seed) : rng_(seed) {}

    // Fills *p, a value of the type `ops` describes, with random content.
    void fill(const TypeOps* ops, void* p, int depth = 0);

    template <class T>
    T value() {
        T v{};
        fill(&quenda::json::detail::ops_for<T>, &v);
        return v;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    std::string text();
    std::string id() { return "k" + std::to_string(below(8)); }
    double number();

private:
    std::mt19937_64 rng_;
};

}  // namespace model_test
