// Printf-style formatter over captured values; see format.h for the markers it writes.
#include "common/format/format.h"

#include <charconv>
#include <cstdio>

namespace gw::format {
namespace {

// Flags, width and precision parsed from one directive; -1 in width or precision means not given.
struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

const char* typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Text: return "string";
    case Arg::Kind::Signed: return "int";
    case Arg::Kind::Unsigned: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
  }
  return "?";
}

// With plus, a non-negative signed value and every unsigned value get a leading '+'. 32 bytes hold
// a sign and the 20 digits of the largest 64-bit value.
std::string decimal(const Arg& a, bool plus) {
  char buf[32];
  char* end = buf;
  if (a.kind() == Arg::Kind::Signed) {
    if (plus && a.signedValue() >= 0) *end++ = '+';
    end = std::to_chars(end, buf + sizeof buf, a.signedValue()).ptr;
  } else {
    if (plus) *end++ = '+';
    end = std::to_chars(end, buf + sizeof buf, a.unsignedValue()).ptr;
  }
  return std::string(buf, end);
}

// A negative precision gives the shortest text that round-trips; otherwise fixed notation with
// that many decimals, so 2.5 at precision 2 is "2.50". Both 'f' and 'g' come through here.
std::string floatText(double v, int precision) {
  char buf[64];
  std::to_chars_result r = precision >= 0
                               ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision)
                               : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Plain form of a value, as %v writes it.
std::string plain(const Arg& a, const Spec& s) {
  switch (a.kind()) {
    case Arg::Kind::Text: return std::string(a.text());
    case Arg::Kind::Signed:
    case Arg::Kind::Unsigned: return decimal(a, s.plus);
    case Arg::Kind::Float: return floatText(a.floatValue(), s.precision);
    // Bools are read through unsignedValue, where nonzero means true.
    case Arg::Kind::Bool: return a.unsignedValue() ? "true" : "false";
  }
  return {};
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t utf8Length(std::string_view s) {
  // Reads s[0], so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong 3- and 4-byte forms, surrogates D800 to DFFF, and anything above 10FFFF. For
  // example, E2 82 AC decodes to 20AC, so it returns 3.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Valid UTF-8 is copied unchanged. An invalid byte becomes \x and two hex digits, as does any
// other control byte, so 0xFF gives "\xff" and 0x01 gives "\x01".
std::string quoted(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8Length(s.substr(i))) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Width counts bytes of body. Zero fill goes after a leading sign only when numeric is set, so
// "+7" at width 4 gives "+007"; minus pads on the right with spaces.
void pad(std::string& out, std::string body, const Spec& s, bool numeric) {
  const int fill = s.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (s.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
  } else if (s.zero) {
    // Zeros go after a sign, as in "-05".
    size_t sign = numeric && !body.empty() && (body[0] == '-' || body[0] == '+') ? 1 : 0;
    out.append(body, 0, sign);
    out.append(static_cast<size_t>(fill), '0');
    out.append(body, sign);
  } else {
    out.append(static_cast<size_t>(fill), ' ');
    out += body;
  }
}

// Writes a marker naming the verb, the argument's type and its plain value, for example
// "%!d(string=abc)".
void bad(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += typeName(a);
  out += '=';
  out += plain(a, Spec{});
  out += ')';
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  // Reserves the format's length plus a guess of 16 bytes per argument.
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size();) {
    const char c = fmt[i];
    if (c != '%') {
      // Copies the whole run up to the next '%' in one append.
      const size_t j = fmt.find('%', i);
      const size_t end = j == std::string_view::npos ? fmt.size() : j;
      out.append(fmt.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    Spec s;
    for (; i < fmt.size(); ++i) {
      if (fmt[i] == '-') s.minus = true;
      else if (fmt[i] == '0') s.zero = !s.minus;
      else if (fmt[i] == '+') s.plus = true;
      else if (fmt[i] == ' ' || fmt[i] == '#') {}
      else break;
    }
    if (s.minus) s.zero = false;
    // Leaves into unchanged when no digit follows. Once into reaches 1,000,000 the remaining
    // digits are skipped, so the value stays below 10,000,000 and cannot overflow int.
    auto number = [&](int& into) {
      if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return;
      into = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        if (into < 1000000) into = into * 10 + (fmt[i] - '0');
        ++i;
      }
    };
    number(s.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' with no digits, as in "%.f", leaves precision at 0.
      s.precision = 0;
      number(s.precision);
    }
    if (i >= fmt.size()) {
      // A format ending inside a directive, such as "abc%" or "%5", writes this marker and stops.
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i++];
    // "%%" writes one '%' and takes no argument, even with flags or width before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // An argument missing for a verb writes, for example, "%!d(MISSING)" and uses nothing up.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    const bool isText = a.kind() == Arg::Kind::Text;
    const bool isInt = a.kind() == Arg::Kind::Signed || a.kind() == Arg::Kind::Unsigned;
    switch (verb) {
      case 'v':
        // Everything but text counts as numeric, so zero padding for %v goes after the sign of
        // ints and floats.
        pad(out, plain(a, s), s, !isText);
        break;
      case 's':
        if (isText) {
          std::string_view t = a.text();
          // Precision cuts the text by bytes, not characters.
          if (s.precision >= 0 && static_cast<size_t>(s.precision) < t.size()) t = t.substr(0, s.precision);
          pad(out, std::string(t), s, false);
        } else if (a.kind() == Arg::Kind::Bool) {
          pad(out, plain(a, s), s, false);
        } else {
          bad(out, verb, a);
        }
        break;
      case 'd':
        // Only signed and unsigned ints are accepted by 'd'; floats and bools get the bad-verb
        // marker.
        if (isInt) pad(out, decimal(a, s.plus), s, true);
        else bad(out, verb, a);
        break;
      case 'q':
        if (isText) pad(out, quoted(a.text()), s, false);
        else bad(out, verb, a);
        break;
      case 'f':
      case 'g':
        if (a.kind() == Arg::Kind::Float) pad(out, floatText(a.floatValue(), s.precision), s, true);
        else bad(out, verb, a);
        break;
      default:
        bad(out, verb, a);
    }
  }
  // Leftover arguments are listed once at the end, for example "%!(EXTRA int=3, string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += typeName(args[k]);
      out += '=';
      out += plain(args[k], Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace gw::format
