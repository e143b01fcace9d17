// Filling a record from a tree of keys and values (a parsed JSON or YAML document, or a
// namespace's key/value table), by the field keys of one tag.
//
// A field matches the key of its annotation under the tag; a field without one matches its
// own name ignoring case. Keys without a field are ignored; fields no key matches keep their
// values, so a decode applies over what the record holds. Tables gain or replace entries,
// lists are replaced, absent references are made. A null value leaves its field as it is.
// A value that does not fit its field is an error naming the key; decoding goes on with
// the other fields, and every such error is reported.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/error.h"
#include "lib/record/field.h"
#include "lib/record/json.h"
#include "lib/record/numbers.h"
#include "lib/record/print.h"
#include "lib/record/text.h"

namespace record {

struct DecodeOptions {
  // The tag whose keys name the fields: "yaml", "json", "config" or "sql".
  std::string_view tag = "json";
  // Annotated keys also match ignoring letter case (an exact match is preferred).
  bool foldCase = true;
  // Texts holding decimal numbers or booleans convert to number and boolean fields, numbers
  // and booleans to text fields, and a single value to a one-element list.
  bool weak = false;
  // yes/no/on/off, in any letter case, also fill boolean fields. Older YAML writers emit
  // booleans so, and the YAML reader keeps them as texts (a text field gets "yes").
  bool wordBooleans = false;
};

namespace detail {

// Where a value sits in the tree: a chain of keys and list indexes that lives on the stack
// while decoding descends, spelled out only when an error names it. Building the text for
// every value instead costs more than decoding a list of numbers does.
struct Path {
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);

  const Path* parent = nullptr;
  std::string_view key;     // a key below parent, when index is kNoIndex
  size_t index = kNoIndex;  // else the position in the list at parent

  Path Key(std::string_view k) const { return Path{this, k, kNoIndex}; }
  Path Index(size_t i) const { return Path{this, {}, i}; }
  bool Root() const { return parent == nullptr; }
  // "a.b[2].c"; empty for the root.
  std::string String() const;
};

struct DecodeContext {
  const DecodeOptions& options;
  std::vector<std::string> errors;
  size_t total = 0;

  void Fail(const Path& path, std::string_view expected, const nlohmann::json& got, bool secret);
};
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key, bool fold);
bool ParseBool(std::string_view s, bool& out);
bool ParseWordBool(std::string_view s, bool& out);
std::string NumberText(const nlohmann::json& v);

template <class T>
void DecodeValue(const nlohmann::json& v, T& dst, const Path& path, DecodeContext& ctx,
                 bool secret);

template <class K>
bool DecodeKey(const std::string& text, K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key = text;
    return true;
  } else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
    int64_t v;
    if (ParseInt(text, v) != NumError::kNone ||
        v < static_cast<int64_t>(std::numeric_limits<K>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<K>::max()))
      return false;
    key = static_cast<K>(v);
    return true;
  } else if constexpr (std::is_integral_v<K>) {
    uint64_t v;
    if (ParseInt(text, v) != NumError::kNone ||
        v > static_cast<uint64_t>(std::numeric_limits<K>::max()))
      return false;
    key = static_cast<K>(v);
    return true;
  } else {
    static_assert(sizeof(K) == 0, "table keys are texts or integers");
  }
}

template <class T>
void DecodeInteger(const nlohmann::json& v, T& dst, const Path& path, DecodeContext& ctx,
                   bool secret) {
  using L = std::numeric_limits<T>;
  auto fits = [](auto x) {
    if constexpr (std::is_signed_v<decltype(x)>) {
      if constexpr (std::is_signed_v<T>)
        return x >= static_cast<int64_t>(L::min()) && x <= static_cast<int64_t>(L::max());
      else
        return x >= 0 && static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max());
    } else {
      return x <= static_cast<uint64_t>(L::max());
    }
  };
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (fits(x)) return void(dst = static_cast<T>(x));
  } else if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (fits(x)) return void(dst = static_cast<T>(x));
  } else if (ctx.options.weak && v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside int64's range (or NaN) is undefined: test the range first.
    // 2^63 itself is just out of range; -2^63 is in it.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (d >= -kTwo63 && d < kTwo63 && d == static_cast<double>(static_cast<int64_t>(d)) &&
        fits(static_cast<int64_t>(d)))
      return void(dst = static_cast<T>(static_cast<int64_t>(d)));
  } else if (ctx.options.weak && v.is_boolean()) {
    return void(dst = v.get<bool>() ? 1 : 0);
  } else if (ctx.options.weak && v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if constexpr (std::is_signed_v<T>) {
      int64_t x;
      if (ParseInt(s, x) == NumError::kNone && fits(x)) return void(dst = static_cast<T>(x));
    } else {
      uint64_t x;
      if (ParseInt(s, x) == NumError::kNone && fits(x)) return void(dst = static_cast<T>(x));
    }
  }
  ctx.Fail(path, GoTypeName<T>(), v, secret);
}

template <Record T>
void DecodeRecord(const nlohmann::json& v, T& dst, const Path& path, DecodeContext& ctx) {
  if (!v.is_object()) {
    ctx.Fail(path, "map", v, false);
    return;
  }
  ForEachField(dst, [&](const auto& field, auto& member) {
    std::string_view annotated = field.tags.Get(ctx.options.tag);
    if (annotated == "-") return;
    const nlohmann::json* found = annotated.empty() ? FindKey(v, field.name, true)
                                                    : FindKey(v, annotated, ctx.options.foldCase);
    if (found == nullptr) return;
    DecodeValue(*found, member, path.Key(annotated.empty() ? field.name : annotated), ctx,
                field.tags.secret);
  });
}

template <class T>
void DecodeValue(const nlohmann::json& v, T& dst, const Path& path, DecodeContext& ctx,
                 bool secret) {
  if (v.is_null()) return;
  if constexpr (Json<T>) {
    dst = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return void(dst = v.get<bool>());
    if (ctx.options.wordBooleans && v.is_string() &&
        ParseWordBool(v.get_ref<const std::string&>(), dst))
      return;
    if (ctx.options.weak) {
      if (v.is_number()) return void(dst = v.get<double>() != 0);
      if (v.is_string() && ParseBool(v.get_ref<const std::string&>(), dst)) return;
    }
    ctx.Fail(path, "bool", v, secret);
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(v, dst, path, ctx, secret);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return void(dst = static_cast<T>(v.get<double>()));
    double d;
    if (ctx.options.weak && v.is_string() &&
        ParseFloat(v.get_ref<const std::string&>(), d) == NumError::kNone)
      return void(dst = static_cast<T>(d));
    ctx.Fail(path, GoTypeName<T>(), v, secret);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return void(dst = v.get_ref<const std::string&>());
    if (ctx.options.weak && v.is_number()) return void(dst = NumberText(v));
    // One character assigned, not a C string: GCC 12 (-O2, fortified) warns wrongly of an
    // overlapping copy on the latter (-Wrestrict).
    if (ctx.options.weak && v.is_boolean()) return void(dst.assign(1, v.get<bool>() ? '1' : '0'));
    ctx.Fail(path, "string", v, secret);
  } else if constexpr (IsOptional<T>::value) {
    if (!dst) dst.emplace();
    DecodeValue(v, *dst, path, ctx, secret);
  } else if constexpr (IsSmartPtr<T>::value) {
    using E = typename T::element_type;
    if (!dst) dst = T(new E{});
    DecodeValue(v, *dst, path, ctx, secret);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (!v.is_array()) {
      if (ctx.options.weak && !v.is_object()) {
        T one(1);
        DecodeValue(v, one[0], path, ctx, secret);
        dst = std::move(one);
        return;
      }
      return ctx.Fail(path, GoTypeName<T>(), v, secret);
    }
    T list;
    list.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      E e{};
      DecodeValue(v[i], e, path.Index(i), ctx, secret);
      list.push_back(std::move(e));
    }
    dst = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    if (!v.is_object()) return ctx.Fail(path, GoTypeName<T>(), v, secret);
    for (const auto& [k, item] : v.items()) {
      K key{};
      if (!DecodeKey(k, key)) {
        ctx.Fail(path.Key(k), GoTypeName<K>() + " key", nlohmann::json(k), false);
        continue;
      }
      if (item.is_null()) continue;
      V value{};
      DecodeValue(item, value, path.Key(k), ctx, secret);
      dst[std::move(key)] = std::move(value);
    }
  } else if constexpr (Record<T>) {
    DecodeRecord(v, dst, path, ctx);
  } else {
    static_assert(sizeof(T) == 0, "record::Decode does not know how to fill this type");
  }
}

Error DecodeResult(DecodeContext& ctx);

}  // namespace detail

template <Record T>
Error Decode(const nlohmann::json& tree, T& out, const DecodeOptions& options = {}) {
  detail::DecodeContext ctx{options, {}, 0};
  if (!tree.is_null()) detail::DecodeRecord(tree, out, detail::Path{}, ctx);
  return detail::DecodeResult(ctx);
}

// Decode of a JSON document's text; a text that is not JSON is an error.
template <Record T>
Error DecodeJSON(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto tree = ParseJSON(text, {.repairUTF8 = true});
  if (!tree.ok()) return tree.error();
  return Decode(*tree, out, options);
}

}  // namespace record
