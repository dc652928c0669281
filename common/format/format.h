// Printf-style formatting with the verbs the system uses: %s %d %v %q %%, a minimum width, and the
// flags "0" (zero fill on the left) and "-" (blank fill on the right). Type-safe: values are
// captured as `Arg`s, so no text ever reaches printf and a stray "%" can never read memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace gw::format {

// One value for a verb. Texts are borrowed: an Arg lives only for the call that formats it.
class Arg {
 public:
  enum class Kind { Text, Signed, Unsigned, Float, Bool };

  Arg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  Arg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  Arg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
  Arg(bool v) : kind_(Kind::Bool), u_(v) {}
  Arg(double v) : kind_(Kind::Float), f_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Arg(T v) : kind_(Kind::Signed), i_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Arg(T v) : kind_(Kind::Unsigned), u_(static_cast<std::uint64_t>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signedValue() const { return i_; }
  std::uint64_t unsignedValue() const { return u_; }
  double floatValue() const { return f_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
};

// Formats `fmt` with `args`. A verb with no value left writes "%!v(MISSING)" (v the verb), values
// beyond the last verb are written after the text as "%!(EXTRA type=value, ...)", a verb that does
// not fit its value writes "%!v(type=value)", an unknown verb "%!v(type=value)" too.
std::string Format(std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... values) {
  if constexpr (sizeof...(A) == 0) {
    return Format(fmt, {});
  } else {
    const Arg args[] = {Arg(values)...};
    return Format(fmt, args);
  }
}

}  // namespace gw::format
