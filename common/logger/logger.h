// The system's only log: one line per call, to the day's file under "log" beside the executable
// and then to standard output. Control bytes in a message (but TAB) are written as \r, \n or \xNN,
// so one call is always one line. Guarded by the logger's own mutex, held from the clock reading to
// the end of the standard-output write; takes no other lock.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "common/format/format.h"

namespace gw::logger {

namespace detail {
// Every line's way in: formats the message, then writes the line whole under the logger's mutex;
// returns once it is written.
void write(std::string_view module, std::string_view level, std::string_view message,
           std::span<const format::Arg> v);

template <class... A>
void emit(std::string_view module, std::string_view level, std::string_view message, const A&... v) {
  if constexpr (sizeof...(A) == 0) {
    write(module, level, message, {});
  } else {
    const format::Arg args[] = {format::Arg(v)...};
    write(module, level, message, args);
  }
}
}  // namespace detail

// Writes the start banner: an empty line, then "<brand> <notice> v<version>" (module "Start").
void Init(std::string_view brand, std::string_view version);

template <class... A>
void Info(std::string_view module, std::string_view message, const A&... v) {
  detail::emit(module, "INFO", message, v...);
}
template <class... A>
void Warning(std::string_view module, std::string_view message, const A&... v) {
  detail::emit(module, "WARN", message, v...);
}
template <class... A>
void Error(std::string_view module, std::string_view message, const A&... v) {
  detail::emit(module, "ERROR", message, v...);
}

// Test seams. The clock answers the wall-clock time of each line; the standard-output descriptor
// receives the copy of each line. Reset puts back the real ones and forgets the open file.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
void SetStdoutForTest(int fd);
void ResetForTest();

}  // namespace gw::logger
