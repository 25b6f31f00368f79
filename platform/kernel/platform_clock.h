// The platform clock behind jiffies, sleeps and delays (internal to the kernel stand-in).
#pragma once

#include <chrono>
#include <cstdint>

namespace cx::kernel::detail {

// Platform nanoseconds since the process started.
uint64_t platform_ns();
// The real instant at which the platform clock shows `platform_ns`.
std::chrono::steady_clock::time_point real_time_at(uint64_t platform_ns);

} // namespace cx::kernel::detail
