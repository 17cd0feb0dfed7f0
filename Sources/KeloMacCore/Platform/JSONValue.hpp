#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {

// Failures of reading and writing JSON text. Values start at 1 so that a
// std::error_code made from one is never mistaken for success.
enum class JSONError {
  malformed = 1,  // not one JSON value: syntax, ill-formed UTF-8, trailing bytes, number out of range
  tooDeep,        // more containers open at once than JSONValue::readDepthLimit
  typeMismatch,   // well-formed JSON whose shape is not the one asked for
  notFinite,      // a NaN or infinite number cannot be written
  invalidUTF8,    // a string to be written is not UTF-8
  duplicateKey,   // an object names one key twice, where keys must be unique
};

const std::error_category& jsonErrorCategory() noexcept;
std::error_code make_error_code(JSONError error) noexcept;

// The body of every gateway message and of every JSON document the engine reads or writes.
// One case per JSON kind; `integer` and `number` are distinct (1 != 1.0).
class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  enum class Kind { boolean, integer, number, string, array, object, null };

  // Containers open at once that a reader accepts (received data is untrusted).
  static constexpr std::size_t readDepthLimit = 64;

  JSONValue() noexcept : storage_(nullptr) {}
  JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
  JSONValue(bool value) noexcept : storage_(value) {}
  // Every integer type whose whole range fits a signed 64-bit integer; wider unsigned
  // values need an explicit, checked conversion by the caller. Characters are not numbers.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
             (std::signed_integral<T> || sizeof(T) < sizeof(std::int64_t)))
  JSONValue(T value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  JSONValue(T value) noexcept : storage_(static_cast<double>(value)) {}
  JSONValue(std::string value) noexcept : storage_(std::move(value)) {}
  JSONValue(std::string_view value) : storage_(std::string(value)) {}
  JSONValue(const char* value) : storage_(std::string(value)) {}
  JSONValue(Array value) noexcept : storage_(std::move(value)) {}
  JSONValue(Object value) noexcept : storage_(std::move(value)) {}

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isBool() const noexcept { return kind() == Kind::boolean; }
  bool isInteger() const noexcept { return kind() == Kind::integer; }
  bool isNumber() const noexcept { return kind() == Kind::number; }
  bool isString() const noexcept { return kind() == Kind::string; }
  bool isArray() const noexcept { return kind() == Kind::array; }
  bool isObject() const noexcept { return kind() == Kind::object; }
  bool isNull() const noexcept { return kind() == Kind::null; }

  // Strict accessors: each answers only for its own case (asNumber() is empty for an integer).
  std::optional<bool> asBool() const noexcept;
  std::optional<std::int64_t> asInteger() const noexcept;
  std::optional<double> asNumber() const noexcept;
  const std::string* asString() const noexcept { return std::get_if<std::string>(&storage_); }
  std::string* asString() noexcept { return std::get_if<std::string>(&storage_); }
  const Array* asArray() const noexcept { return std::get_if<Array>(&storage_); }
  Array* asArray() noexcept { return std::get_if<Array>(&storage_); }
  const Object* asObject() const noexcept { return std::get_if<Object>(&storage_); }
  Object* asObject() noexcept { return std::get_if<Object>(&storage_); }

  // Member lookup; null when this is not an object or the key is absent.
  const JSONValue* find(std::string_view key) const noexcept;
  JSONValue* find(std::string_view key) noexcept;
  // Typed member lookup; empty when absent or of another case.
  const std::string* findString(std::string_view key) const noexcept;
  std::optional<std::int64_t> findInteger(std::string_view key) const noexcept;
  std::optional<bool> findBool(std::string_view key) const noexcept;
  const Object* findObject(std::string_view key) const noexcept;
  const Array* findArray(std::string_view key) const noexcept;

  // What an object that names a key twice reads as: the last value (lastWins), or a failure
  // with duplicateKey (unique), for readers of untrusted text that another reader may see differently.
  enum class Keys { lastWins, unique };
  // Reads one JSON text. A non-negative integer literal above INT64_MAX, and every literal
  // with a fraction or exponent (1.0, 1e3), reads as `number`.
  static std::expected<JSONValue, JSONError> parse(std::string_view text, Keys keys = Keys::lastWins);
  // A reading that keeps the last of a repeated key and says where a key repeated first:
  // the depth of the shallowest such object (1: the outermost value), 0 when none did.
  struct Reading;
  static std::expected<Reading, JSONError> read(std::string_view text);
  // Compact text: keys sorted at every level, slashes and non-ASCII unescaped, no spaces;
  // a `number` always carries a fraction or exponent and round-trips exactly.
  std::expected<std::string, JSONError> serialize() const;

  bool operator==(const JSONValue& other) const;

 private:
  // Alternatives in the order of Kind.
  std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t> storage_;
};

struct JSONValue::Reading {
  JSONValue value;
  std::size_t repeatedKeyDepth = 0;
};

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::JSONError> : std::true_type {};
