// The two ways a thread that loops meets an exception from its work.
//
// A loop whose passes stand on their own runs each pass through run_pass:
//
//   while (!stop->load()) qorv::log::run_pass("session pass", [&] { ... });
//
// An exception that escapes a pass is logged at ERROR with the pass, the
// calling thread's name and the exception's text, and the loop goes on
// with its next pass.
//
// A thread whose work cannot go on after an exception (what it owns may be
// half changed and nothing else takes its work over) runs that work through
// end_process_on_throw: the exception ends the process through the panic
// hook, whose last line names it and the thread, and the service manager
// starts the daemon afresh, through its recovery, into a known state.
//
// A thread that uses neither ends alone when an exception escapes it
// (qorv-core's spawn reports it): right for one-shot work whose waiter
// counts a missing answer as a failure.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string_view>
#include <utility>

namespace qorv::log {

// Logs the exception being handled as a failed pass of the calling thread.
void log_failed_pass(std::string_view pass) noexcept;

// Runs one pass; false when an exception ended it (it is logged). A
// thread's cancellation unwinds through.
template <typename F>
bool run_pass(std::string_view pass, F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    log_failed_pass(pass);
  }
  return false;
}

// Runs fn; an exception that escapes it ends the process through the
// panic hook.
template <typename F>
void end_process_on_throw(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::terminate();
  }
}

}  // namespace qorv::log
