// The one bound on every wait of a test for something to happen.
#ifndef VANTRO_TEST_HANG_GUARD_H
#define VANTRO_TEST_HANG_GUARD_H

#include <chrono>

namespace vantro::test {

// Turns a hang into a failure; nothing is timed by it, and a loaded machine never comes near it.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::seconds(60)};

} // namespace vantro::test

#endif
