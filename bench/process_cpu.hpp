#pragma once

#include <sys/resource.h>

namespace quarn::bench {

// CPU time of the whole process so far (every thread, user and system), in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace quarn::bench
