#include "lib/logs/line.h"

#include <cstdio>
#include <limits>

#include <time.h>

namespace logs {

std::string_view Tag(int64_t level) {
  switch (level) {
    case 0:
      return "ERR";
    case 1:
      return "WRN";
    case 2:
      return "INF";
    case 3:
      return "DBG";
    case 4:
      return "TRC";
    default:
      return "unknown";
  }
}

namespace {

// localtime_r takes a process-wide lock; most lines of a thread fall into the second it
// formatted last, so each thread keeps that second's text.
struct SecondCache {
  int64_t second = std::numeric_limits<int64_t>::min();
  Date date;
  char text[48] = {};
  int length = 0;
};

thread_local SecondCache secondCache;

}  // namespace

Date AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const int64_t second = whole.time_since_epoch().count();
  SecondCache& cache = secondCache;
  if (cache.second != second) {
    const time_t tt = static_cast<time_t>(second);
    struct tm tm {};
    localtime_r(&tt, &tm);
    cache.date = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    const int n = std::snprintf(cache.text, sizeof(cache.text), "%04d/%02d/%02d %02d:%02d:%02d",
                                cache.date.year, cache.date.month, cache.date.day, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
    cache.length = n < 0 ? 0 : n;
    cache.second = second;
  }
  out.append(cache.text, static_cast<size_t>(cache.length));
  auto micros = static_cast<int64_t>(duration_cast<microseconds>(t - whole).count());
  if (micros > 0) {
    char digits[7];
    for (int i = 5; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    }
    int n = 6;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  return cache.date;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

namespace {

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The index just past the bracket group that opens at i, counting (), <> and [] alike; the
// arrow "->" inside a group is not a closing bracket.
size_t skipGroup(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' && i > 0 && s[i - 1] == '-') {
      continue;
    } else if (c == '>' || c == ')' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

bool isOperatorAt(std::string_view s, size_t i) {
  constexpr std::string_view kOperator = "operator";
  return s.substr(i).starts_with(kOperator) && (i == 0 || !isIdentChar(s[i - 1])) &&
         (i + kOperator.size() >= s.size() || !isIdentChar(s[i + kOperator.size()]));
}

}  // namespace

// GCC spells a function as [specifiers] [return type] qualified-name(parameters) [qualifiers],
// then "::" and the next name for lambdas and local classes, and a trailing
// " [with T = ...]" for templates. The scan keeps the names between "::" and drops every
// bracket group; a blank outside brackets ends the return type, so the name starts again.
void AppendCallerName(std::string& out, std::string_view s) {
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  const size_t base = out.size();
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == 'o' && isOperatorAt(s, i)) {
      size_t j = i + 8;
      if (s.substr(j).starts_with("()")) {
        j += 2;
      } else if (j < s.size() && s[j] == ' ') {
        // A type or word: "operator bool", "operator std::vector<int>", "operator new[]".
        while (j < s.size() && s[j] != '(') j = s[j] == '<' ? skipGroup(s, j) : j + 1;
      } else {
        // Symbols: "operator<<", "operator->*".
        while (j < s.size() && s[j] != '(') ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '<') {
      if (s.substr(i).starts_with("<lambda")) out += "<lambda>";
      i = skipGroup(s, i);
      continue;
    }
    if (c == '(') {
      if (s.substr(i).starts_with("(anonymous namespace)")) {
        out += "{anonymous}";
        i += 21;
        continue;
      }
      if (out.size() == base) {
        // Before the name: a declarator group "int (* f(int))(double)" or decltype's operand.
        if (i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
          i += 2;
          while (i < s.size() && s[i] == ' ') ++i;
        } else {
          i = skipGroup(s, i);
        }
        continue;
      }
      if (std::string_view(out).substr(base).ends_with("decltype")) {
        out.resize(base);
        i = skipGroup(s, i);
        continue;
      }
      // The parameter list; after it only qualifiers, or "::" and an inner name.
      i = skipGroup(s, i);
      size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '&' || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
      if (!s.substr(j).starts_with("::")) break;
      out += "::";
      i = j + 2;
      continue;
    }
    if (c == ' ') {
      out.resize(base);
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
}

}  // namespace logs
