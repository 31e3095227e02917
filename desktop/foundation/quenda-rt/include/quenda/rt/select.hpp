#pragma once

// select: one wait over several futures (branches), completing with the first branch that
// is ready.
//
//     auto event = co_await rt::select(rx.recv(), signal.wait_for_termination(), ticks.tick());
//     switch (event.index()) {
//         case 0: { std::optional<Msg>& msg = std::get<0>(event); ... }
//         case 1: ...   // std::monostate for branches that yield nothing
//     }
//
// - select draws a start branch uniformly at random on every poll and polls the branches
//   in the order r, r+1, ..., N-1, 0, ..., r-1; select_biased always starts at branch 0.
// - The first branch that completes wins; the branches after it are not polled. A branch
//   that is ready but not chosen keeps its item in its source (a poll only takes an item
//   when it completes), so nothing is lost when the select and its other branches are
//   dropped.
// - Branches given as temporaries are moved into the select; named futures (lvalues) are
//   polled in place and outlive it.
// - Every branch value is handed over as is, closed and lag results included.
// - A select is itself a future: it can be awaited in a task or waited for on a plain thread
//   with blocking_wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <quenda/rt/future.hpp>

namespace quenda::rt {

namespace detail {

// A uniform draw below `n` from this thread's generator.
std::size_t random_below(std::size_t n);

template <class R>
using branch_value_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace detail

template <bool Biased, class... Fs>
class SelectFuture : public FutureBase<SelectFuture<Biased, Fs...>> {
public:
    static constexpr std::size_t kBranches = sizeof...(Fs);
    static_assert(kBranches > 0, "select needs at least one branch");
    using Result = std::variant<detail::branch_value_t<future_result_t<std::remove_reference_t<Fs>>>...>;

    template <class... A>
    explicit SelectFuture(A&&... futures) : branches_(std::forward<A>(futures)...) {}

    bool poll(const Waker& waker) {
        const std::size_t start = Biased ? 0 : detail::random_below(kBranches);
        for (std::size_t k = 0; k < kBranches; ++k) {
            const std::size_t i = (start + k) % kBranches;
            if (poll_branch(i, waker, std::make_index_sequence<kBranches>{})) return true;
        }
        return false;
    }
    Result take() { return std::move(*result_); }

private:
    template <std::size_t I>
    bool poll_one(const Waker& waker) {
        auto& future = std::get<I>(branches_);
        if (!future.poll(waker)) return false;
        if constexpr (std::is_void_v<future_result_t<std::remove_reference_t<decltype(future)>>>) {
            future.take();
            result_.emplace(std::in_place_index<I>);
        } else {
            result_.emplace(std::in_place_index<I>, future.take());
        }
        return true;
    }
    template <std::size_t... I>
    bool poll_branch(std::size_t i, const Waker& waker, std::index_sequence<I...>) {
        using Fn = bool (SelectFuture::*)(const Waker&);
        static constexpr std::array<Fn, kBranches> table{&SelectFuture::template poll_one<I>...};
        return (this->*table[i])(waker);
    }

    std::tuple<Fs...> branches_;
    std::optional<Result> result_;
};

// Fair select: a random start branch on every poll.
template <class... Fs>
SelectFuture<false, Fs...> select(Fs&&... futures) {
    return SelectFuture<false, Fs...>(std::forward<Fs>(futures)...);
}

// Biased select: branches are always polled in the order given.
template <class... Fs>
SelectFuture<true, Fs...> select_biased(Fs&&... futures) {
    return SelectFuture<true, Fs...>(std::forward<Fs>(futures)...);
}

}  // namespace quenda::rt
