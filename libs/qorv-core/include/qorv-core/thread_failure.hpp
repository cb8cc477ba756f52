// Where an exception that escaped a thread's function (spawn() in
// thread.hpp caught it) is told.
#pragma once

#include <string_view>

namespace qorv::core {

// Told the thread's full name ("" when unnamed) and the exception's text,
// on that thread. Null (the start): one line to standard error. The logging
// library installs its own.
using ThreadFailureReporter = void (*)(std::string_view thread, std::string_view what) noexcept;
void set_thread_failure_reporter(ThreadFailureReporter reporter) noexcept;

}  // namespace qorv::core
