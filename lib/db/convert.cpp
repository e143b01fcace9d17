// Text to number conversions of the typed reads and Atoi, on the strict base-10 forms of
// lib/record/text.h.
#include <cmath>
#include <limits>
#include <string>

#include "lib/db/db.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

namespace db {

using record::NumError;

namespace {

// Reached only for non-optional destinations: the std::optional overload of ScanValue handles NULL
// itself and never passes it on.
record::Error NullInto(std::string_view kind) {
  return record::Error(record::Sprintf("converting NULL to %s is unsupported", kind));
}

record::Error BadValue(std::string_view raw, std::string_view kind, NumError why) {
  return record::Error(
      record::Sprintf("converting %q to a %s: %s", raw, kind,
                      why == NumError::kRange ? "value out of range" : "invalid syntax"));
}

// Parses in 64 bits first and then checks the limits of T, so a number too big for the column's
// destination is reported, not cut. "200" into an int8_t parses as 200, exceeds 127 and becomes
// "value out of range". *dest is written only after both checks, so a failed read leaves it as it
// was.
template <class T>
record::Error ScanSigned(const Raw& raw, T* dest, std::string_view kind) {
  if (!raw) return NullInto(kind);
  int64_t v = 0;
  NumError p = record::ParseInt(*raw, v);
  if (p == NumError::kNone && (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())) {
    p = NumError::kRange;
  }
  if (p != NumError::kNone) return BadValue(*raw, kind, p);
  *dest = static_cast<T>(v);
  return {};
}

template <class T>
record::Error ScanUnsigned(const Raw& raw, T* dest, std::string_view kind) {
  if (!raw) return NullInto(kind);
  uint64_t v = 0;
  NumError p = record::ParseDigits(*raw, v);
  // "256" into a uint8_t parses, but is above 255 and so becomes a range error. For a 64-bit T
  // this test never holds, and ParseDigits alone decides.
  if (p == NumError::kNone && v > std::numeric_limits<T>::max()) p = NumError::kRange;
  if (p != NumError::kNone) return BadValue(*raw, kind, p);
  *dest = static_cast<T>(v);
  return {};
}

}  // namespace

namespace detail {

record::Error ScanRow(const std::vector<std::string>& columns, const std::vector<Raw>& values,
                      const ScanTarget* targets, size_t n) {
  // The count must match exactly, and is checked before any target is written: two destinations
  // for three columns give "expected 3 destination arguments in Scan, not 2". The array behind
  // targets has one more, null entry, which n does not count.
  if (n != values.size()) {
    return record::Error(record::Sprintf("sql: expected %d destination arguments in Scan, not %d",
                                         static_cast<int64_t>(values.size()),
                                         static_cast<int64_t>(n)));
  }
  for (size_t i = 0; i < n; ++i) {
    record::Error err = targets[i].scan(values[i], targets[i].dest);
    if (err) {
      // The index in the message counts from 0. The cause is put in as text only, so the new error
      // does not carry the code of err.
      return record::Error(record::Sprintf(
          "sql: Scan error on column index %d, name %q: %s", static_cast<int64_t>(i),
          i < columns.size() ? columns[i] : std::string(), err.text()));
    }
  }
  return {};
}

}  // namespace detail

record::Error ScanValue(const Raw& raw, std::string* dest) {
  if (!raw) return NullInto("string");
  // Copies by length, so zero bytes inside the value are kept.
  dest->assign(raw->data(), raw->size());
  return {};
}

// Unlike the other plain destinations here, this one takes NULL, as an empty vector. A caller that
// must tell NULL from zero bytes reads into a std::optional of the vector.
record::Error ScanValue(const Raw& raw, std::vector<uint8_t>* dest) {
  if (raw)
    dest->assign(raw->begin(), raw->end());
  else
    dest->clear();
  return {};
}

record::Error ScanValue(const Raw& raw, bool* dest) {
  if (!raw) return NullInto("bool");
  std::string_view s = *raw;
  // Only these exact spellings count; "tRUE" or a numeric column holding 2 is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *dest = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *dest = false;
  } else {
    return BadValue(s, "bool", NumError::kSyntax);
  }
  return {};
}

record::Error ScanValue(const Raw& raw, int8_t* dest) { return ScanSigned(raw, dest, "int8"); }
record::Error ScanValue(const Raw& raw, int16_t* dest) { return ScanSigned(raw, dest, "int16"); }
record::Error ScanValue(const Raw& raw, int32_t* dest) { return ScanSigned(raw, dest, "int32"); }
// long and long long are distinct types even where both have 64 bits, and int64_t names just one
// of them. With an overload for each, either can be a destination.
record::Error ScanValue(const Raw& raw, long* dest) {  // NOLINT
  return ScanSigned(raw, dest, "int64");
}
record::Error ScanValue(const Raw& raw, long long* dest) {  // NOLINT
  return ScanSigned(raw, dest, "int64");
}
record::Error ScanValue(const Raw& raw, uint8_t* dest) { return ScanUnsigned(raw, dest, "uint8"); }
record::Error ScanValue(const Raw& raw, uint16_t* dest) {
  return ScanUnsigned(raw, dest, "uint16");
}
record::Error ScanValue(const Raw& raw, uint32_t* dest) {
  return ScanUnsigned(raw, dest, "uint32");
}
record::Error ScanValue(const Raw& raw, unsigned long* dest) {  // NOLINT
  return ScanUnsigned(raw, dest, "uint64");
}
record::Error ScanValue(const Raw& raw, unsigned long long* dest) {  // NOLINT
  return ScanUnsigned(raw, dest, "uint64");
}

record::Error ScanValue(const Raw& raw, double* dest) {
  if (!raw) return NullInto("float64");
  double v = 0;
  NumError p = record::ParseFloat(*raw, v);
  if (p != NumError::kNone) return BadValue(*raw, "float64", p);
  *dest = v;
  return {};
}

record::Error ScanValue(const Raw& raw, float* dest) {
  if (!raw) return NullInto("float32");
  double v = 0;
  NumError p = record::ParseFloat(*raw, v);
  // The text is read as a double, so the float limit needs its own test: 1e39 fits a double but is
  // above the float maximum of about 3.4e38, and converting it would be undefined. The isfinite
  // test lets an infinity from ParseFloat through as a value instead of a range error.
  if (p == NumError::kNone && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
    p = NumError::kRange;
  }
  if (p != NumError::kNone) return BadValue(*raw, "float32", p);
  *dest = static_cast<float>(v);
  return {};
}

// A number outside 64 bits gives def just as bad syntax does, so a caller that must tell a failure
// from a real value has to pick a def that cannot occur.
int64_t Atoi(std::string_view s, int64_t def) {
  int64_t v = 0;
  return record::ParseInt(s, v) == NumError::kNone ? v : def;
}

int64_t Atoi64(std::string_view s, int64_t def) { return Atoi(s, def); }

std::string GetProcPlaceholder(int64_t n) {
  std::string out;
  // For a negative n the loop does not run, and the result is empty as for 0.
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace db
