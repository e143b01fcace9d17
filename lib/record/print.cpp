/*
 * Sprintf walks the format, fills a Spec for one conversion at a time and calls the operand's
 * format pointer, which ends in FormatInt, FormatFloat or FormatText. Those build the body of the
 * value and leave the width to Pad, which appends to the shared output string. A broken format or
 * a wrong number of operands is reported by a marker inside the text, not by an error. Sprint
 * skips the parsing and prints its operands with a default Spec.
 */
#include "lib/record/print.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/record/one_line.h"
#include "lib/record/utf8.h"

namespace record {
namespace detail {

namespace {

// Width counts runes, not bytes, and a longer body is left whole. Minus wins over zero, and zeros
// go behind the sign: "-42" at width 6 becomes "-00042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zeroAllowed) {
  size_t runes = spec.width > 0 ? RuneCount(body) : 0;
  if (spec.width <= 0 || runes >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && zeroAllowed) {
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

}  // namespace

// The sign and the magnitude come apart so that the lowest int64_t, whose magnitude does not fit
// the signed type, prints like other values.
void FormatInt(std::string& out, int64_t, bool negative, uint64_t mag, const Spec& spec) {
  std::string body;
  if (negative)
    body += '-';
  else if (spec.plus)
    body += '+';
  else if (spec.space)
    body += ' ';
  // Base 2 needs the most room, 64 digits for a uint64_t, so to_chars cannot run out of space.
  char buf[72];
  int base = 10;
  switch (spec.verb) {
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string r;
      AppendRune(r, static_cast<uint32_t>(mag));
      Pad(out, r, spec, false);
      return;
    }
    default:
      break;
  }
  if (spec.sharp && base == 16) body += spec.verb == 'X' ? "0X" : "0x";
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr - buf);
  if (spec.verb == 'X') std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
  if (spec.precision > 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  body += digits;
  // A given precision turns zero padding off: "%08.3d" of 5 is five spaces and "005".
  Pad(out, body, spec, spec.precision < 0);
}

void FormatFloat(std::string& out, double v, const Spec& spec) {
  std::string body;
  if (spec.verb == 'v' || ((spec.verb == 'g' || spec.verb == 'G') && spec.precision < 0)) {
    if (spec.plus && !(v < 0) && !std::isnan(v)) body += '+';
    PrintFloat(body, v, spec.verb == 'G' ? 'E' : 'e');
    if (spec.plus && std::isinf(v) && v > 0) body = "+Inf";
  } else {
    char fmt[16];
    char verb = spec.verb == 'F' ? 'f' : spec.verb;
    // Other verbs fall back to g, so snprintf gets a conversion that fits a double.
    if (verb != 'f' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') verb = 'g';
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", spec.plus ? "+" : "",
                  spec.precision < 0 ? 6 : spec.precision, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    body = buf;
  }
  Pad(out, body, spec, true);
}

void FormatText(std::string& out, std::string_view v, const Spec& spec) {
  if (spec.verb == 'q') {
    std::string q;
    PrintQuoted(q, v);
    Pad(out, q, spec, false);
    return;
  }
  if (spec.verb == 'x' || spec.verb == 'X') {
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* hex = spec.verb == 'x' ? lower : upper;
    std::string h;
    for (unsigned char c : v) {
      h += hex[c >> 4];
      h += hex[c & 0xF];
    }
    Pad(out, h, spec, false);
    return;
  }
  if (spec.precision >= 0) {
    // Precision cuts by DecodeRune steps, not bytes, so a multi-byte character is not split.
    size_t i = 0;
    for (int n = 0; n < spec.precision && i < v.size(); ++n) i += DecodeRune(v.substr(i)).width;
    v = v.substr(0, i);
  }
  Pad(out, v, spec, false);
}

std::string Sprintf(std::string_view f, std::span<const Arg> args, bool oneLineValues) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Escaping starts where this operand's output began, which leaves the format's own text alone.
  // It runs after padding, so an escape can make a field wider than its width.
  auto value = [&](const Arg& a, const Spec& spec) {
    const size_t from = out.size();
    a.format(out, a.value, spec);
    if (oneLineValues) OneLineFrom(out, from);
  };
  size_t next = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    auto number = [&](int& dst) {
      int n = 0;
      bool any = false;
      // The bound keeps n at 999999 or less, so it cannot overflow an int.
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n;
    };
    number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not the default.
      spec.precision = 0;
      number(spec.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    value(args[next++], spec);
  }
  // Also reached after a NOVERB stop: "%" with the operand 5 gives "%!(NOVERB)%!(EXTRA 5)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      value(args[k], Spec{});
    }
    out += ')';
  }
  return out;
}

std::string Sprint(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // The operands "a", 1, 2 give "a1 2".
    if (k > 0 && !args[k].text && !args[k - 1].text) out += ' ';
    args[k].format(out, args[k].value, Spec{});
  }
  return out;
}

}  // namespace detail
}  // namespace record
