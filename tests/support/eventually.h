#pragma once
// Waits for a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace kestro_vadu::testing {

// `every` is how often it looks: finer for a condition that holds only for
// moments.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                std::chrono::microseconds every = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

}  // namespace kestro_vadu::testing
