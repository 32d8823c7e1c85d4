#pragma once
// The JSON rules shared by every control-message body and every persisted
// record: sorted keys, "/" unescaped, absent optionals left out, null read as
// absent, unknown keys ignored, integers range- and type-checked, base64 byte
// strings with padding, and no non-finite numbers on the wire.
//
// Records take part through one ADL pair each:
//   void to_json(Json&, const T&);      // may throw JsonEncodeError
//   void from_json(const Json&, T&);    // throws JsonDecodeError
// and build or read their objects with json::put / json::get below.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

using Json = nlohmann::json;

// A JSON value that does not fit the record it is read as. `path` names the
// failing key ("b.viewport.width", "b.displays[2].id"), empty for the top level.
class JsonDecodeError : public std::exception {
 public:
  JsonDecodeError(std::string path, std::string description);
  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }
  // The same error seen from one level up: `key` is prefixed to the path.
  JsonDecodeError under(std::string_view key) const;
  JsonDecodeError underIndex(std::size_t index) const;

 private:
  std::string path_, description_, what_;
};

// A value that JSON cannot carry (a NaN or an infinity).
class JsonEncodeError : public std::exception {
 public:
  explicit JsonEncodeError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

namespace json {

// How deep arrays and objects may nest in a parsed document: far more than any message or file
// of ours has, and few enough that a peer cannot make the parser build thousands of levels.
inline constexpr std::size_t kMaxDepth = 64;
// Parses one JSON document; anything else, or one nested deeper than kMaxDepth, throws
// JsonDecodeError.
Json parse(ByteView bytes);
// Compact UTF-8 with sorted keys and "/" unescaped. Throws JsonEncodeError when
// the tree holds a non-finite number. Invalid UTF-8 in a text becomes U+FFFD.
std::string dump(const Json& j);
Bytes dumpBytes(const Json& j);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(ByteView bytes);
// Strict: length a multiple of 4, only the alphabet, padding only at the end,
// unused bits zero. Anything else gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

void expectObject(const Json& j);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool>;

[[noreturn]] void fail(std::string description);

// Strict conversion of one JSON value to T.
template <class T>
T value(const Json& v) {
  if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) fail("expected a boolean");
    return v.get<bool>();
  } else if constexpr (JsonInteger<T>) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail("integer out of range");
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) fail("integer out of range");
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          fail("integer out of range");
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          fail("integer out of range");
      }
      return static_cast<T>(s);
    }
    fail("expected an integer");
  } else if constexpr (std::same_as<T, double>) {
    if (!v.is_number()) fail("expected a number");
    // A literal beyond the double range parses as an infinity: refuse it, so
    // everything read can be written again.
    const double d = v.get<double>();
    if (!std::isfinite(d)) fail("number out of range");
    return d;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) fail("expected a string");
    return v.get_ref<const std::string&>();
  } else if constexpr (std::same_as<T, Bytes>) {
    if (!v.is_string()) fail("expected a base64 string");
    auto bytes = base64Decode(v.get_ref<const std::string&>());
    if (!bytes) fail("invalid base64");
    return std::move(*bytes);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) fail("expected an array");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      try {
        out.push_back(value<typename T::value_type>(v[i]));
      } catch (const JsonDecodeError& e) {
        throw e.underIndex(i);
      }
    }
    return out;
  } else {
    T out{};
    from_json(v, out);
    return out;
  }
}

// Required key: missing, null or of another type fails.
template <class T>
T get(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw JsonDecodeError(std::string(key), "missing key");
  try {
    return value<T>(*it);
  } catch (const JsonDecodeError& e) {
    throw e.under(key);
  }
}

// Optional key: missing or null reads as absent.
template <class T>
std::optional<T> getOptional(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  try {
    return value<T>(*it);
  } catch (const JsonDecodeError& e) {
    throw e.under(key);
  }
}

template <class T>
Json toJson(const T& v) {
  if constexpr (std::same_as<T, bool> || JsonInteger<T> || std::same_as<T, std::string>) {
    return Json(v);
  } else if constexpr (std::same_as<T, double>) {
    if (!std::isfinite(v)) throw JsonEncodeError("non-finite number");
    return Json(v);
  } else if constexpr (std::same_as<T, Bytes>) {
    return Json(base64Encode(v));
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(toJson(e));
    return a;
  } else {
    Json j;
    to_json(j, v);
    return j;
  }
}

template <class T>
void put(Json& obj, std::string_view key, const T& v) {
  try {
    obj[std::string(key)] = toJson(v);
  } catch (const JsonEncodeError& e) {
    throw JsonEncodeError(std::string(key) + ": " + e.description());
  }
}

// Absent optionals are left out, never written as null.
template <class T>
void put(Json& obj, std::string_view key, const std::optional<T>& v) {
  if (v) put(obj, key, *v);
}

// Records written and read field by field: one key per member, the rules
// applied by member type (an optional member is left out when absent and
// reads null as absent). ZUZOZE_JSON_FIELDS defines a record's ADL pair.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Adds the fields to `j`, which may already hold keys of its own.
template <class T, class... M>
void putFields(Json& j, const T& v, const Field<T, M>&... f) {
  if (!j.is_object()) j = Json::object();
  (put(j, f.key, v.*f.member), ...);
}

template <class T, class... M>
void getFields(const Json& j, T& v, const Field<T, M>&... f) {
  expectObject(j);
  auto one = [&](const auto& fl) {
    using Member = std::remove_cvref_t<decltype(v.*fl.member)>;
    if constexpr (IsOptional<Member>::value)
      v.*fl.member = getOptional<typename Member::value_type>(j, fl.key);
    else
      v.*fl.member = get<Member>(j, fl.key);
  };
  (one(f), ...);
}

// Text enumerations: a table of (member, raw text) pairs.
template <class E, std::size_t N>
std::string_view enumText(const std::pair<E, std::string_view> (&table)[N], E e) {
  for (const auto& [m, t] : table)
    if (m == e) return t;
  return {};
}
template <class E, std::size_t N>
std::optional<E> enumFromText(const std::pair<E, std::string_view> (&table)[N], std::string_view text) {
  for (const auto& [m, t] : table)
    if (t == text) return m;
  return std::nullopt;
}
template <class E, std::size_t N>
E readEnumText(const std::pair<E, std::string_view> (&table)[N], const Json& v) {
  auto e = enumFromText(table, value<std::string>(v));
  if (!e) fail("unknown value " + v.get<std::string>());
  return *e;
}

}  // namespace json
}  // namespace zuzoze

#define ZUZOZE_JSON_FIELDS(Type, ...)                                                              \
  void to_json(::zuzoze::Json& j, const Type& v) { ::zuzoze::json::putFields(j, v, __VA_ARGS__); } \
  void from_json(const ::zuzoze::Json& j, Type& v) { ::zuzoze::json::getFields(j, v, __VA_ARGS__); }
