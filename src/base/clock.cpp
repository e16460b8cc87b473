/*
 * Supplies the machine's clock behind the Clock interface and converts time points to whole Unix
 * seconds.
 */
#include "base/clock.h"

#include <thread>

namespace kestro_vadu::base {
namespace {
class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) const override { std::this_thread::sleep_for(d); }
};
}  // namespace

const Clock& system_clock() {
    // Built at the first call and kept until the program ends, so callers may hold its address.
    static const RealClock clock;
    return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A negative count would wrap to a huge unsigned number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kestro_vadu::base
