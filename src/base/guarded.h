#pragma once
// A value behind its own mutex, reached only while the lock is held.

#include <mutex>
#include <utility>

namespace kestro_vadu::base {

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

    class Locked {
    public:
        Locked(std::mutex& mu, T& v) : lk_(mu), v_(&v) {}
        T& operator*() { return *v_; }
        T* operator->() { return v_; }

    private:
        std::unique_lock<std::mutex> lk_;
        T* v_;
    };

    Locked lock() { return Locked(mu_, value_); }

    // Runs f with the value while the lock is held; keep it short.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mu_;
    T value_;
};

}  // namespace kestro_vadu::base
