// The process-wide pseudo-random source, seeded afresh in every process. Guarded by its own mutex.
#pragma once

#include <chrono>

namespace gw::sync {

// A uniform whole number from 0 to n - 1.
int Intn(int n);

// The wait between two worker cycles: 5 to 29 whole seconds, drawn afresh on every call.
std::chrono::seconds RandomWait();

}  // namespace gw::sync
