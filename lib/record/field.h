// Field declarations of a record: each record lists its members once, in declaration order,
// as `static constexpr auto kFields = std::tuple{record::Field{...}, ...};`. Printing,
// decoding, JSON encoding and SQL column mapping all walk that one table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/record/members.h"
#include "lib/record/text.h"

namespace record {

// Keys of one field per tag name. An empty key means "no annotation": the field then
// matches its own name ignoring case. The key "-" keeps the field out of that tag.
struct Tags {
  std::string_view yaml{};
  std::string_view json{};
  std::string_view config{};
  std::string_view sql{};
  // Printed as "***" (nothing when empty) in every printed form.
  bool secret = false;
  // Left out of JSON output when it holds its zero value.
  bool omitempty = false;

  constexpr std::string_view Get(std::string_view tag) const {
    if (tag == "yaml") return yaml;
    if (tag == "json") return json;
    if (tag == "config") return config;
    if (tag == "sql") return sql;
    return {};
  }
};

template <class C, class M>
struct Field {
  constexpr Field(std::string_view n, M C::*m, Tags t = {}) : name(n), member(m), tags(t) {}

  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  Tags tags;
};

template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::kFields)>>::value;
};

namespace detail {

struct AnyArg {
  template <class U>
  constexpr operator U() const noexcept;  // never defined: only used in unevaluated probes
};

template <class T, class... A>
concept BraceInit = requires {
  T{std::declval<A>()...};
};

template <class T, std::size_t... I>
constexpr bool InitsWith(std::index_sequence<I...>) {
  return BraceInit<T, decltype((void)I, AnyArg{})...>;
}

template <class T, std::size_t N = 0>
constexpr std::size_t CountMembers() {
  if constexpr (N < 64 && InitsWith<T>(std::make_index_sequence<N + 1>{})) {
    return CountMembers<T, N + 1>();
  } else {
    return N;
  }
}

template <class T>
constexpr bool KeysUnique() {
  constexpr auto& f = T::kFields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(f)>>;
  std::string_view names[n > 0 ? n : 1]{};
  std::string_view keys[4][n > 0 ? n : 1]{};
  constexpr std::string_view tags[4] = {"yaml", "json", "config", "sql"};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((
             names[i] = field.name,
             [&] {
               for (std::size_t t = 0; t < 4; ++t) {
                 auto k = field.tags.Get(tags[t]);
                 keys[t][i] = k.empty() ? field.name : k;
               }
             }(),
             ++i),
         ...);
      },
      f);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (names[a] == names[b]) return false;
      for (std::size_t t = 0; t < 4; ++t) {
        // SQL names may repeat on purpose (a later field wins); the other tags may not.
        if (t != 3 && keys[t][a] != "-" && keys[t][a] == keys[t][b]) return false;
      }
    }
  }
  return true;
}

template <class T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
}

// True when entry i of kFields points at the record's member i, for every i. With as many
// entries as members, this also refuses a member named twice (another one is then missing).
template <class T>
consteval bool FieldsFollowMembers() {
  constexpr std::size_t n = FieldCount<T>();
  if constexpr (n == 0 || n != CountMembers<T>() || n > kMaxOrderedMembers) {
    return n == 0;
  } else {
    constexpr std::array<const void*, n> members = MemberAddresses<T, n>();
    std::size_t i = 0;
    bool inOrder = true;
    std::apply(
        [&](const auto&... field) {
          ((inOrder = inOrder && members[i++] == &(kFake<T>.value.*(field.member))), ...);
        },
        T::kFields);
    return inOrder;
  }
}

}  // namespace detail

// Stops a record whose kFields forgets a member, lists one twice or out of order, or names a
// key twice, from compiling.
template <Record T>
constexpr bool CheckRecord() {
  static_assert(std::is_aggregate_v<T>, "a record is a plain aggregate");
  static_assert(detail::FieldCount<T>() == detail::CountMembers<T>(),
                "kFields must have one entry per member of the record");
  static_assert(detail::CountMembers<T>() <= detail::kMaxOrderedMembers,
                "a record of more members than kMaxOrderedMembers needs more cases in "
                "lib/record/members.h");
  static_assert(detail::FieldsFollowMembers<T>(),
                "kFields must name each member exactly once, in the order the record declares "
                "them");
  static_assert(detail::KeysUnique<T>(),
                "kFields must not repeat a field name, nor a yaml, json or config key");
  return true;
}

// Calls fn(field, member) for each declared field, in declaration order.
template <Record T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  static_assert(CheckRecord<std::remove_const_t<T>>());
  std::apply([&](const auto&... field) { (fn(field, rec.*(field.member)), ...); },
             std::remove_const_t<T>::kFields);
}

// The key of a field under a tag: its annotation, else its own name.
template <class F>
constexpr std::string_view KeyOf(const F& field, std::string_view tag) {
  auto k = field.tags.Get(tag);
  return k.empty() ? field.name : k;
}

}  // namespace record
