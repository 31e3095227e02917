#pragma once

#include <atomic>

// Row loops are compiled twice, for AVX2 and for any x86-64, and one copy is picked when the
// program loads, by a resolver that runs before anything else. ThreadSanitizer instruments
// that resolver too, and its calls into a runtime not yet set up crash every program at
// load: its builds keep the portable copy alone.
#if defined(__SANITIZE_THREAD__)
#define QUENDA_AVX2_CLONES
#else
#define QUENDA_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// Whether this processor runs AVX2, for row loops written in its intrinsics and picked at
// their call. Asked once.
namespace quenda::row_workers {

namespace detail {
inline std::atomic<bool>& portable_loops_only() {
    static std::atomic<bool> only{false};
    return only;
}
}  // namespace detail

inline bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !detail::portable_loops_only().load(std::memory_order_relaxed);
}

// Makes has_avx2() answer false from now on (or as before, given false), so that tests can
// hold the AVX2 loops to the portable ones on a machine that has both.
inline void use_portable_loops(bool portable) { detail::portable_loops_only().store(portable, std::memory_order_relaxed); }

}  // namespace quenda::row_workers
