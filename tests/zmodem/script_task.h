// A script step that can wait: a coroutine that a scripted peer resumes from the emulated machine's
// idle call when what it waits for has come or its virtual time-out has passed. A script reads as
// a straight sequence ("read the offer, ask for position 0, collect the data") while everything
// runs on the test's one thread.
#pragma once
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zms {

template <class T = void> class Task;

namespace task_detail {

struct PromiseBase {
    std::coroutine_handle<> next; // who waits for this step; none for a script's top
    // Set while the step runs inside its caller's co_await, before the caller has suspended: a
    // step that ends then lets the caller go on without a suspension (no frame grows per step,
    // however many steps end at once).
    bool inline_run = false;
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            const PromiseBase& p = h.promise();
            if (p.inline_run || !p.next) return std::noop_coroutine();
            return p.next;
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};

template <class T> struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    void return_value(T v) { value = std::move(v); }
};

template <> struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() {}
};

} // namespace task_detail

template <class T> class Task {
  public:
    using promise_type = task_detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    // A script's top: runs it up to its first wait.
    void start() { h_.resume(); }
    bool done() const { return !h_ || h_.done(); }

    // Awaited by another step: runs it now; the caller goes on at once if it ended, else when it
    // ends.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> caller) noexcept {
        h_.promise().next = caller;
        h_.promise().inline_run = true;
        h_.resume();
        h_.promise().inline_run = false;
        return !h_.done();
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
    }

  private:
    Handle h_;
};

template <class T> Task<T> task_detail::Promise<T>::get_return_object() {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> task_detail::Promise<void>::get_return_object() {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

} // namespace zms

// gtest's ASSERT_* returns, which a coroutine may not: these end the script step instead.
#define CO_ASSERT_TRUE(cond)                                                                       \
    if (!(cond)) {                                                                                 \
        ADD_FAILURE() << "failed: " #cond;                                                         \
        co_return;                                                                                 \
    }
