// The formatter of the worker's message texts ("%s", "%d", "%v", "%+v", "%#v", widths and
// flags): Sprintf, SprintfOneLineValues for log lines, Sprint. Values print in the forms of
// printed.h, which this header brings along.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/record/printed.h"

namespace record {

// One conversion of a format: "%-26s" is {verb 's', minus, width 26}.
struct Spec {
  char verb = 'v';
  bool plus = false;
  bool sharp = false;
  bool minus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;

  Verb PrintVerb() const { return sharp ? Verb::kSharpV : plus ? Verb::kPlusV : Verb::kV; }
};

namespace detail {

// One operand of a format, with its type erased so the format parser is compiled once.
struct Arg {
  const void* value;
  void (*format)(std::string& out, const void* value, const Spec& spec);
  bool text;     // a text operand: Sprint puts no space next to it
  bool numeric;  // an integer or floating-point operand: zero padding applies
};

void FormatInt(std::string& out, int64_t v, bool negative, uint64_t magnitude, const Spec& spec);
void FormatFloat(std::string& out, double v, const Spec& spec);
void FormatText(std::string& out, std::string_view v, const Spec& spec);

template <class T>
void FormatOne(std::string& out, const void* p, const Spec& spec) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X' || spec.verb == 'o' ||
        spec.verb == 'b' || spec.verb == 'c' || spec.verb == 'v') {
      bool neg = false;
      uint64_t mag = 0;
      if constexpr (std::is_signed_v<T>) {
        neg = v < 0;
        mag = neg ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
      } else {
        mag = static_cast<uint64_t>(v);
      }
      FormatInt(out, 0, neg, mag, spec);
      return;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloat(out, static_cast<double>(v), spec);
    return;
  } else if constexpr (Text<T> && !Stringer<T>) {
    FormatText(out, std::string_view(v), spec);
    return;
  }
  std::string s;
  Print(s, v, spec.PrintVerb());
  if (spec.verb == 'q') {
    std::string q;
    PrintQuoted(q, s);
    s = std::move(q);
  }
  FormatText(out, s, Spec{.verb = 's', .minus = spec.minus, .width = spec.width});
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  return Arg{&v, &FormatOne<U>, Text<U> && !Stringer<U>,
             std::is_arithmetic_v<U> && !std::is_same_v<U, bool>};
}

// oneLineValues: every operand's text escaped as record::AppendOneLine does, the format's own
// characters kept as they are.
std::string Sprintf(std::string_view format, std::span<const Arg> args, bool oneLineValues = false);
std::string Sprint(std::span<const Arg> args);

}  // namespace detail

// Fills a format of the worker's message texts: "%s", "%d", "%v", "%+v", "%#v", "%q", "%x",
// "%f", "%t", "%%", with flags "-", "+", "#", "0", " ", a width and a precision
// ("%-26s", "%04d"). A missing operand prints as "%!v(MISSING)".
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{}};
  return detail::Sprintf(format, std::span<const detail::Arg>(list, sizeof...(A)));
}

// Sprintf for a line of the worker's log: the format is the worker's own text and is kept as
// it is written (a line break in it stays one), while every operand, which may carry text from
// outside, has its control characters escaped as record::AppendOneLine does, so no operand can
// break the line or start one that reads as the worker's.
template <class... A>
std::string SprintfOneLineValues(std::string_view format, const A&... args) {
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{}};
  return detail::Sprintf(format, std::span<const detail::Arg>(list, sizeof...(A)), true);
}

// The operands one after another, with a space between two neighbours of which neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  const detail::Arg list[] = {detail::MakeArg(args)..., detail::Arg{}};
  return detail::Sprint(std::span<const detail::Arg>(list, sizeof...(A)));
}

}  // namespace record
