#pragma once
// How values cross the boundary, and what each half expands from interface.h.
//
// Byte layout (big-endian throughout):
//   BOOL 1 byte, 0 or 1 | U32 4 bytes | U64 8 bytes | TEXT, BYTES: U32 length, then the bytes
//   (TEXT must be UTF-8) | optional: 1 byte marker 0 (absent) or 1, then the value |
//   list: U32 count, then the items | record: its fields in declaration order |
//   enumeration: U32 case number counted from 1, then the case's payload |
//   object and callback handles: U64 | FRAME: U32 length, U64 address of bytes that the
//   sending half keeps in place until the call returns (the receiving half copies what it keeps).
// A reader refuses anything else (a marker other than 0 or 1, a case number out of range,
// bytes past the end, bytes left over) with a ConversionError that names the value.
//
// Each half expands DERURID_FFI_DEFINE_WIRE(S) (library names) or (C) (application names)
// inside a namespace of its own; the checksums are computed here from the description alone.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/Utf8.h"
#include "link/ffi/interface.h"
#include "link/src/util.h"

namespace derurid::ffi {

// A value that could not be written or read; the text names it.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ObjectHandle {
  std::uint64_t value = 0;
  bool operator==(const ObjectHandle&) const = default;
};
struct CallbackHandle {
  std::uint64_t value = 0;
  bool operator==(const CallbackHandle&) const = default;
};
// A FRAME value: bytes lent for the length of one call, so that a video frame crosses with
// one copy (into the storage of the half that keeps it) instead of a copy into the argument
// buffer and another out of it.
struct LentBytes {
  std::span<const std::uint8_t> view;
};

template <class... T>
struct TailOfImpl;
template <class F, class... R>
struct TailOfImpl<F, R...> {
  using type = std::tuple<R...>;
};
// The types after the first: lets a macro list start with a placeholder and a comma per item.
template <class... T>
using TailOf = typename TailOfImpl<T...>::type;

template <class T>
concept WireRecord = requires { T::members(); T::field_names; };
template <class T>
concept WireEnum = std::is_enum_v<T>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> b) {
    if (b.size() > 0xFFFFFFFFu) throw ConversionError("a value of more than 4 GiB");
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      u8(v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      u32(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      u64(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      raw(v);
    } else if constexpr (std::is_same_v<T, ObjectHandle> || std::is_same_v<T, CallbackHandle>) {
      u64(v.value);
    } else if constexpr (std::is_same_v<T, LentBytes>) {
      if (v.view.size() > 0xFFFFFFFFu) throw ConversionError("a value of more than 4 GiB");
      u32(static_cast<std::uint32_t>(v.view.size()));
      u64(reinterpret_cast<std::uintptr_t>(v.view.data()));
    } else if constexpr (IsOptional<T>::value) {
      u8(v ? 1 : 0);
      if (v) put(*v);
    } else if constexpr (IsList<T>::value) {
      u32(static_cast<std::uint32_t>(v.size()));
      for (auto& item : v) put(item);
    } else if constexpr (WireEnum<T>) {
      u32(static_cast<std::uint32_t>(v) + 1);
    } else if constexpr (WireRecord<T>) {
      std::apply([&](auto... m) { (put(v.*m), ...); }, T::members());
    } else {
      static_assert(sizeof(T) == 0, "not a boundary value");
    }
  }

  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8(std::string_view what) {
    need(1, what);
    return in_[pos_++];
  }
  std::uint32_t u32(std::string_view what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::uint64_t u64(std::string_view what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  template <class T>
  T get(std::string_view what) {
    if constexpr (std::is_same_v<T, bool>) {
      auto b = u8(what);
      if (b > 1) throw ConversionError(std::string(what) + ": a boolean is 0 or 1, not " + std::to_string(b));
      return b == 1;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return u32(what);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return u64(what);
    } else if constexpr (std::is_same_v<T, std::string>) {
      auto n = u32(what);
      need(n, what);
      std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
      pos_ += n;
      if (!base::validUtf8(s)) throw ConversionError(std::string(what) + ": text that is not UTF-8");
      return s;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      auto n = u32(what);
      need(n, what);
      std::vector<std::uint8_t> b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
      pos_ += n;
      return b;
    } else if constexpr (std::is_same_v<T, ObjectHandle> || std::is_same_v<T, CallbackHandle>) {
      auto h = u64(what);
      if (h == 0) throw ConversionError(std::string(what) + ": handle 0");
      return T{h};
    } else if constexpr (std::is_same_v<T, LentBytes>) {
      const auto n = u32(what);
      const auto at = u64(what);
      if (n == 0) return T{};
      if (at == 0) throw ConversionError(std::string(what) + ": " + std::to_string(n) + " bytes at address 0");
      return T{{reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(at)), n}};
    } else if constexpr (IsOptional<T>::value) {
      auto m = u8(what);
      if (m > 1) throw ConversionError(std::string(what) + ": an optional marker is 0 or 1, not " + std::to_string(m));
      if (m == 0) return T{};
      return T{get<typename T::value_type>(what)};
    } else if constexpr (IsList<T>::value) {
      auto n = u32(what);
      // Every item takes at least one byte: a count beyond the rest is malformed.
      if (n > in_.size() - pos_) throw ConversionError(std::string(what) + ": a list longer than its bytes");
      T out;
      out.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(get<typename T::value_type>(what));
      return out;
    } else if constexpr (WireEnum<T>) {
      auto n = u32(what);
      if (n == 0 || n > enum_count(T{}))
        throw ConversionError(std::string(what) + ": unknown case number " + std::to_string(n));
      return static_cast<T>(n - 1);
    } else if constexpr (WireRecord<T>) {
      T v;
      std::size_t i = 0;
      std::apply(
          [&](auto... m) {
            ((v.*m = get<std::remove_cvref_t<decltype(v.*m)>>(std::string(what) + "." + T::field_names[i++])), ...);
          },
          T::members());
      return v;
    } else {
      static_assert(sizeof(T) == 0, "not a boundary value");
    }
  }

  // Every byte must have been read.
  void finish(std::string_view what) const {
    if (pos_ != in_.size())
      throw ConversionError(std::string(what) + ": " + std::to_string(in_.size() - pos_) + " bytes left over");
  }

 private:
  void need(std::size_t n, std::string_view what) const {
    if (in_.size() - pos_ < n) throw ConversionError(std::string(what) + ": read past the end");
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ---- Checksums: FNV-1a over an operation's signature and every type definition it uses. ----

struct TypeDef {
  std::string_view name;
  std::string_view definition;
};

#define DERURID_FFI_SIG_FIELD(T, s, c) #T " " #s ";"
#define DERURID_FFI_SIG_CASE(S, c) #S ";"
#define DERURID_FFI_SIG_ERRCASE(S, p) #S "(" #p ");"
#define DERURID_FFI_TYPEDEF_RECORD(Name) TypeDef{#Name, #Name "{" DERURID_RECORD_##Name(DERURID_FFI_SIG_FIELD) "}"},
#define DERURID_FFI_TYPEDEF_ENUM(Name) TypeDef{#Name, #Name "{" DERURID_ENUM_##Name(DERURID_FFI_SIG_CASE) "}"},
inline constexpr TypeDef kTypeDefs[] = {
    DERURID_RECORDS(DERURID_FFI_TYPEDEF_RECORD) DERURID_ENUMS(DERURID_FFI_TYPEDEF_ENUM)
        TypeDef{"THROWS", "LinkError{" DERURID_ERROR_LinkError(DERURID_FFI_SIG_ERRCASE) "}"},
};

constexpr std::uint32_t fnv1a(std::string_view s, std::uint32_t h = 2166136261u) {
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr std::uint32_t checksum_of(std::string_view signature, int depth = 0) {
  std::uint32_t h = fnv1a(signature);
  if (depth > 3) return h;
  for (const auto& d : kTypeDefs) {
    if (d.definition == signature || signature.find(d.name) == std::string_view::npos) continue;
    const auto inner = checksum_of(d.definition, depth + 1);
    for (int i = 0; i < 4; ++i) {
      h ^= (inner >> (8 * i)) & 0xFFu;
      h *= 16777619u;
    }
  }
  return h;
}

#define DERURID_FFI_SIG_ARG(T, s, c) #T " " #s ","
#define DERURID_FFI_SIGNATURE(owner, name, mode, result, errors) \
  #owner "." #name "(" DERURID_ARGS_##owner##_##name(DERURID_FFI_SIG_ARG) ")->" #result " " #mode " " #errors
#define DERURID_FFI_CB_SIGNATURE(iface, name) #iface "." #name "(" DERURID_CBARGS_##iface##_##name(DERURID_FFI_SIG_ARG) ")"

// ---- What each half expands. ----

#define DERURID_FFI_FIELD_S(T, s, c) T s{};
#define DERURID_FFI_FIELD_C(T, s, c) T c{};
#define DERURID_FFI_PTR_S(T, s, c) &Self::s,
#define DERURID_FFI_PTR_C(T, s, c) &Self::c,
#define DERURID_FFI_NAME_S(T, s, c) #s,
#define DERURID_FFI_NAME_C(T, s, c) #c,
#define DERURID_FFI_CASE_S(S, c) S,
#define DERURID_FFI_CASE_C(S, c) c,
#define DERURID_FFI_COUNT(S, c) +1
#define DERURID_FFI_ERRCASE(S, p) S,
#define DERURID_FFI_ERRPAYLOAD(S, p) #p,
#define DERURID_FFI_ARG_TYPE(T, s, c) , T
#define DERURID_FFI_ARG_NAME_S(T, s, c) , #s
#define DERURID_FFI_ARG_NAME_C(T, s, c) , #c
#define DERURID_FFI_IS_SYNC false
#define DERURID_FFI_IS_ASYNC true
#define DERURID_FFI_IS_THROWS true
#define DERURID_FFI_IS_NOTHROW false
#define DERURID_FFI_IS_WIPE true
#define DERURID_FFI_IS_KEEP false
#define DERURID_FFI_OWNER_fn ""
#define DERURID_FFI_OWNER_host_node "HostNode."
#define DERURID_FFI_OWNER_session "Session."
#define DERURID_FFI_OWNER_host_delegate "HostDelegate."
#define DERURID_FFI_OWNER_session_delegate "SessionDelegate."

#define DERURID_FFI_RECORD(Name, COL)                                                         \
  struct Name {                                                                               \
    using Self = Name;                                                                        \
    DERURID_RECORD_##Name(DERURID_FFI_FIELD_##COL) bool operator==(const Name&) const = default; \
    static auto members() { return std::tuple{DERURID_RECORD_##Name(DERURID_FFI_PTR_##COL)}; } \
    static constexpr const char* field_names[] = {DERURID_RECORD_##Name(DERURID_FFI_NAME_##COL)}; \
  };
#define DERURID_FFI_RECORD_S(Name) DERURID_FFI_RECORD(Name, S)
#define DERURID_FFI_RECORD_C(Name) DERURID_FFI_RECORD(Name, C)

#define DERURID_FFI_ENUM(Name, COL)                                                           \
  enum class Name : std::uint32_t { DERURID_ENUM_##Name(DERURID_FFI_CASE_##COL) };            \
  constexpr std::uint32_t enum_count(Name) { return 0 DERURID_ENUM_##Name(DERURID_FFI_COUNT); }
#define DERURID_FFI_ENUM_S(Name) DERURID_FFI_ENUM(Name, S)
#define DERURID_FFI_ENUM_C(Name) DERURID_FFI_ENUM(Name, C)

#define DERURID_FFI_OP_TRAITS(COL, owner, name, camel, mode, result, errors, secrets)         \
  struct Op_##owner##_##name {                                                                \
    using Args = ::derurid::ffi::TailOf<void DERURID_ARGS_##owner##_##name(DERURID_FFI_ARG_TYPE)>; \
    using Result = result;                                                                    \
    static constexpr bool is_async = DERURID_FFI_IS_##mode;                                   \
    static constexpr bool throws = DERURID_FFI_IS_##errors;                                   \
    static constexpr bool wipe = DERURID_FFI_IS_##secrets;                                    \
    static constexpr const char* arg_names[] = {"" DERURID_ARGS_##owner##_##name(DERURID_FFI_ARG_NAME_##COL)}; \
    static constexpr std::string_view label = DERURID_FFI_OWNER_##owner #camel;               \
    static constexpr std::uint32_t checksum =                                                 \
        ::derurid::ffi::checksum_of(DERURID_FFI_SIGNATURE(owner, name, mode, result, errors)); \
  };
#define DERURID_FFI_OP_TRAITS_S(...) DERURID_FFI_OP_TRAITS(S, __VA_ARGS__)
#define DERURID_FFI_OP_TRAITS_C(...) DERURID_FFI_OP_TRAITS(C, __VA_ARGS__)

#define DERURID_FFI_CB_TRAITS(COL, iface, name, camel)                                        \
  struct Cb_##iface##_##name {                                                                \
    using Args = ::derurid::ffi::TailOf<void DERURID_CBARGS_##iface##_##name(DERURID_FFI_ARG_TYPE)>; \
    static constexpr const char* arg_names[] = {"" DERURID_CBARGS_##iface##_##name(DERURID_FFI_ARG_NAME_##COL)}; \
    static constexpr std::string_view label = DERURID_FFI_OWNER_##iface #camel;               \
    static constexpr std::uint32_t checksum = ::derurid::ffi::checksum_of(DERURID_FFI_CB_SIGNATURE(iface, name)); \
  };
#define DERURID_FFI_CB_TRAITS_S(...) DERURID_FFI_CB_TRAITS(S, __VA_ARGS__)
#define DERURID_FFI_CB_TRAITS_C(...) DERURID_FFI_CB_TRAITS(C, __VA_ARGS__)

// Expands the value types, records, enumerations, error cases and the traits of every
// operation and callback method into the current namespace, with the names of column COL.
#define DERURID_FFI_DEFINE_WIRE(COL)                                                          \
  using BOOL = bool;                                                                          \
  using U32 = std::uint32_t;                                                                  \
  using U64 = std::uint64_t;                                                                  \
  using TEXT = std::string;                                                                   \
  using BYTES = std::vector<std::uint8_t>;                                                    \
  using FRAME = ::derurid::ffi::LentBytes;                                                    \
  using OPT_TEXT = std::optional<std::string>;                                                \
  using OPT_BYTES = std::optional<BYTES>;                                                     \
  using VOID = void;                                                                          \
  using HostNode = ::derurid::ffi::ObjectHandle;                                              \
  using Session = ::derurid::ffi::ObjectHandle;                                               \
  using HostDelegate = ::derurid::ffi::CallbackHandle;                                        \
  using SessionDelegate = ::derurid::ffi::CallbackHandle;                                     \
  DERURID_ENUMS(DERURID_FFI_ENUM_##COL)                                                       \
  struct PairedDevice;                                                                        \
  using LIST_PairedDevice = std::vector<PairedDevice>;                                        \
  DERURID_RECORDS(DERURID_FFI_RECORD_##COL)                                                   \
  enum class LinkErrorCase : std::uint32_t { DERURID_ERROR_LinkError(DERURID_FFI_ERRCASE) };  \
  inline constexpr std::string_view kLinkErrorPayload[] = {DERURID_ERROR_LinkError(DERURID_FFI_ERRPAYLOAD)}; \
  DERURID_OPERATIONS(DERURID_FFI_OP_TRAITS_##COL)                                             \
  DERURID_CALLBACKS(DERURID_FFI_CB_TRAITS_##COL)

}  // namespace derurid::ffi
