// The addresses of a record's members in declaration order, read at compile time through a
// structured binding of an object that is declared but never defined: only its members'
// addresses are taken, so no record has to be constructible in a constant expression.
#pragma once

#include <array>
#include <cstddef>

namespace record::detail {

// Wraps the record as a plain member, so the object declared below is a Fake<T> and the record is
// reached as its value. Reading that member needs T to be a complete type, since the compiler must
// lay T out to know where its members lie.
template <class T>
struct Fake {
  T value;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wundefined-var-template"
#pragma clang diagnostic ignored "-Wundefined-internal"
#endif
// There is one such object for each T, so two evaluations for the same T yield equal addresses,
// and a pointer formed elsewhere from kFake<T>.value can be compared with them. extern makes this
// a declaration without an initializer, which is why T needs no default constructor. Code that
// needs the object at run time, even just its address, leaves a symbol the linker cannot resolve.
template <class T>
extern const Fake<T> kFake;  // never defined: only used in constant evaluation

// The parameters are references so that & yields the address of the member itself; by value it
// would yield that of a local copy, which cannot leave a constant evaluation. Each member has its
// own deduced type, so a record may mix types freely. A bit-field cannot pass through here:
// binding it to a reference means copying it out of the undefined object, and that does not
// compile.
template <class... M>
consteval std::array<const void*, sizeof...(M)> Addresses(const M&... member) {
  // The cast drops the member types so that one array can hold them, and the pack expands in
  // argument order: element i belongs to the i-th argument.
  return {static_cast<const void*>(&member)...};
}

// Records with more members than this need further cases below.
inline constexpr std::size_t kMaxOrderedMembers = 32;

// N is supplied by the caller and has to equal the number of names T splits into; for 1 to 32 a
// wrong N fails to compile, because a structured binding must name exactly that many. For a struct
// with an int a and a double b, N is 2 and the result is the address of a, then that of b. The
// members must be accessible here and all belong to one class, as structured bindings require.
template <class T, std::size_t N>
consteval std::array<const void*, N> MemberAddresses() {
  // Binding a reference reads nothing from the object, so it is allowed in a constant expression;
  // a copy would read an undefined object and end the evaluation.
  const T& object = kFake<T>.value;
  // The chain has to be if constexpr: the branches not chosen are discarded without being
  // instantiated. With a plain if, the bindings for the other counts would be compiled for T as
  // well and be rejected.
  if constexpr (N == 1) {
    const auto& [m0] = object;
    return Addresses(m0);
  } else if constexpr (N == 2) {
    // A case spells its count three times: in the condition, in the binding list and in the call.
    // A wrong number of bindings does not compile, and neither does a wrong number of arguments,
    // since Addresses then returns an array of another length. Two names swapped in the call do
    // compile, however, and put the addresses out of declaration order, so keep both lists in the
    // same sequence.
    const auto& [m0, m1] = object;
    return Addresses(m0, m1);
  } else if constexpr (N == 3) {
    const auto& [m0, m1, m2] = object;
    return Addresses(m0, m1, m2);
  } else if constexpr (N == 4) {
    const auto& [m0, m1, m2, m3] = object;
    return Addresses(m0, m1, m2, m3);
  } else if constexpr (N == 5) {
    const auto& [m0, m1, m2, m3, m4] = object;
    return Addresses(m0, m1, m2, m3, m4);
  } else if constexpr (N == 6) {
    const auto& [m0, m1, m2, m3, m4, m5] = object;
    return Addresses(m0, m1, m2, m3, m4, m5);
  } else if constexpr (N == 7) {
    const auto& [m0, m1, m2, m3, m4, m5, m6] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6);
  } else if constexpr (N == 8) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7);
  } else if constexpr (N == 9) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8);
  } else if constexpr (N == 10) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9);
  } else if constexpr (N == 11) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10);
  } else if constexpr (N == 12) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11);
  } else if constexpr (N == 13) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12);
  } else if constexpr (N == 14) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13);
  } else if constexpr (N == 15) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14);
  } else if constexpr (N == 16) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15);
  } else if constexpr (N == 17) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16);
  } else if constexpr (N == 18) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17);
  } else if constexpr (N == 19) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18);
  } else if constexpr (N == 20) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19);
  } else if constexpr (N == 21) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20);
  } else if constexpr (N == 22) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21);
  } else if constexpr (N == 23) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22);
  } else if constexpr (N == 24) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23);
  } else if constexpr (N == 25) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24);
  } else if constexpr (N == 26) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25);
  } else if constexpr (N == 27) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26);
  } else if constexpr (N == 28) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27);
  } else if constexpr (N == 29) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28);
  } else if constexpr (N == 30) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29);
  } else if constexpr (N == 31) {
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30);
  } else if constexpr (N == 32) {
    // The count of this last case is the value of kMaxOrderedMembers; a case added after it has to
    // raise that constant too, so that the two stay in step.
    const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31] = object;
    return Addresses(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31);
  } else {
    // Taken for an N of 0 and for an N above 32. The first gives an empty array; the second
    // compiles as well but gives null pointers, 33 of them for an N of 33. The elements are
    // therefore member addresses only while N is at most kMaxOrderedMembers.
    return {};
  }
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace record::detail
