/*
 * Converts between JSON text and JSONValue trees, with nlohmann's library doing the lexing and
 * printing. Reading feeds the parser's events to a Builder that grows the tree in place; writing
 * copies the tree into a nlohmann document and dumps it. parse() is read() plus a policy on
 * repeated keys. JSON exceptions from the library's parsing and printing are caught and become
 * JSONError values, which can travel as std::error_code.
 */
#include "KeloMacCore/Platform/JSONValue.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using nlohmann::json;

// The switch has no default, so a compiler can warn about an enumerator left out; a number outside
// the enum falls through to the last return.
class JSONErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int value) const override {
    switch (static_cast<JSONError>(value)) {
      case JSONError::malformed: return "malformed JSON text";
      case JSONError::tooDeep: return "JSON nested too deeply";
      case JSONError::typeMismatch: return "JSON value of an unexpected shape";
      case JSONError::notFinite: return "non-finite number";
      case JSONError::invalidUTF8: return "string is not UTF-8";
      case JSONError::duplicateKey: return "a key repeated in one object";
    }
    return "unknown JSON error";
  }
};

// Builds a JSONValue straight from the parser's events. nlohmann's SAX parser keeps its own
// nesting on the heap, and refusing the 65th open container here stops a line of "[[[[..."
// after a few bytes instead of building (and later tearing down) a deep tree.
class Builder {
 public:
  JSONValue root;
  // Lets read() tell this refusal from a syntax error, since both reach it as a parse that
  // returned false.
  bool tooDeep = false;
  // The shallowest object that named a key twice (1: the outermost value); 0: none did.
  std::size_t repeatedKeyDepth = 0;

  // insert() returns a pointer that is never null, so these handlers convert it to true, which
  // tells the parser to go on.
  bool null() { return insert(nullptr); }
  bool boolean(bool value) { return insert(value); }
  bool number_integer(json::number_integer_t value) { return insert(static_cast<std::int64_t>(value)); }
  // Non-negative integers arrive here, negative ones at number_integer. 9223372036854775807 stays
  // an integer, while 9223372036854775808 becomes a double.
  bool number_unsigned(json::number_unsigned_t value) {
    if (value <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return insert(static_cast<std::int64_t>(value));
    }
    return insert(static_cast<double>(value));
  }
  bool number_float(json::number_float_t value, const json::string_t&) { return insert(static_cast<double>(value)); }
  bool string(json::string_t& value) { return insert(std::move(value)); }
  bool binary(json::binary_t&) { return false; }  // never produced by the text reader

  bool start_object(std::size_t) { return open(JSONValue::Object{}); }
  bool key(json::string_t& value) {
    // Held until the member's value arrives. A nested object can reuse key_, because open()
    // inserts the container, and so uses up the parent's key, before any inner key is read.
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JSONValue::Array{}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Pointers stay valid: a container only grows while none of its children is open.
  JSONValue* insert(JSONValue value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    // The value goes into the innermost open container, and its final address is returned so that
    // open() can push it.
    JSONValue* top = stack_.back();
    if (auto* array = top->asArray()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    // try_emplace leaves key_ untouched when the key exists, hence the clear(). The later value
    // then replaces the earlier one.
    auto [slot, added] = top->asObject()->try_emplace(std::move(key_));
    key_.clear();
    // The stack size is the depth of the object being filled. In {"a":{"b":1,"b":2},"a":3} the
    // inner repeat records 2, then the outer one lowers it to 1.
    if (!added && (repeatedKeyDepth == 0 || stack_.size() < repeatedKeyDepth)) repeatedKeyDepth = stack_.size();
    slot->second = std::move(value);
    return &slot->second;
  }

  bool open(JSONValue container) {
    if (stack_.size() >= JSONValue::readDepthLimit) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Open containers, outermost first. They point into root, so a Builder must not be copied or
  // moved during a parse.
  std::vector<JSONValue*> stack_;
  std::string key_;
};

// Returns false on a non-finite number: nlohmann would print it as null.
bool toNlohmann(const JSONValue& value, json& out) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean: out = *value.asBool(); return true;
    case JSONValue::Kind::integer: out = *value.asInteger(); return true;
    case JSONValue::Kind::number: {
      double number = *value.asNumber();
      if (!std::isfinite(number)) return false;
      out = number;
      return true;
    }
    case JSONValue::Kind::string: out = *value.asString(); return true;
    case JSONValue::Kind::array: {
      out = json::array();
      auto& array = out.get_ref<json::array_t&>();
      array.reserve(value.asArray()->size());
      for (const auto& element : *value.asArray()) {
        if (!toNlohmann(element, array.emplace_back())) return false;
      }
      return true;
    }
    case JSONValue::Kind::object: {
      out = json::object();
      auto& object = out.get_ref<json::object_t&>();
      for (const auto& [key, member] : *value.asObject()) {
        // Both maps sort their keys alike, so each key belongs at the end and the hint saves a
        // search.
        auto slot = object.emplace_hint(object.end(), key, json());
        if (!toNlohmann(member, slot->second)) return false;
      }
      return true;
    }
    case JSONValue::Kind::null: out = nullptr; return true;
  }
  return false;
}

}  // namespace

const std::error_category& jsonErrorCategory() noexcept {
  // std::error_code compares categories by address, so all codes must share this one instance.
  static const JSONErrorCategory category;
  return category;
}

std::error_code make_error_code(JSONError error) noexcept {
  // The is_error_code_enum specialization lets std::error_code convert from a JSONError by calling
  // this function.
  return {static_cast<int>(error), jsonErrorCategory()};
}

std::optional<bool> JSONValue::asBool() const noexcept {
  if (auto* value = std::get_if<bool>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::asInteger() const noexcept {
  if (auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<double> JSONValue::asNumber() const noexcept {
  if (auto* value = std::get_if<double>(&storage_)) return *value;
  return std::nullopt;
}

const JSONValue* JSONValue::find(std::string_view key) const noexcept {
  const Object* object = asObject();
  if (object == nullptr) return nullptr;
  // The std::less<> comparator allows a lookup by string_view without building a std::string.
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

JSONValue* JSONValue::find(std::string_view key) noexcept {
  // Casting const away is valid because this overload runs only on a non-const object.
  return const_cast<JSONValue*>(std::as_const(*this).find(key));
}

const std::string* JSONValue::findString(std::string_view key) const noexcept {
  const JSONValue* member = find(key);
  return member ? member->asString() : nullptr;
}

std::optional<std::int64_t> JSONValue::findInteger(std::string_view key) const noexcept {
  const JSONValue* member = find(key);
  return member ? member->asInteger() : std::nullopt;
}

std::optional<bool> JSONValue::findBool(std::string_view key) const noexcept {
  const JSONValue* member = find(key);
  return member ? member->asBool() : std::nullopt;
}

const JSONValue::Object* JSONValue::findObject(std::string_view key) const noexcept {
  const JSONValue* member = find(key);
  return member ? member->asObject() : nullptr;
}

const JSONValue::Array* JSONValue::findArray(std::string_view key) const noexcept {
  const JSONValue* member = find(key);
  return member ? member->asArray() : nullptr;
}

std::expected<JSONValue::Reading, JSONError> JSONValue::read(std::string_view text) {
  Builder builder;
  bool parsed = false;
  try {
    // The text must be one value and nothing more: empty text or trailing bytes make this return
    // false.
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const json::exception&) {
    parsed = false;
  }
  if (!parsed) return std::unexpected(builder.tooDeep ? JSONError::tooDeep : JSONError::malformed);
  return Reading{std::move(builder.root), builder.repeatedKeyDepth};
}

std::expected<JSONValue, JSONError> JSONValue::parse(std::string_view text, Keys keys) {
  auto reading = read(text);
  if (!reading) return std::unexpected(reading.error());
  // A repeat at any depth is refused, not only one in the outermost object.
  if (keys == Keys::unique && reading->repeatedKeyDepth != 0) return std::unexpected(JSONError::duplicateKey);
  return std::move(reading->value);
}

std::expected<std::string, JSONError> JSONValue::serialize() const {
  json document;
  // The whole tree is converted before any string is checked, so one with both faults reports
  // notFinite.
  if (!toNlohmann(*this, document)) return std::unexpected(JSONError::notFinite);
  try {
    // The strict handler throws on ill-formed UTF-8 in a string or key instead of replacing bytes.
    return document.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::unexpected(JSONError::invalidUTF8);
  }
}

// The kinds are compared first, then the contents, recursing through arrays and objects. A tree
// holding a NaN is not equal to itself.
bool JSONValue::operator==(const JSONValue& other) const { return storage_ == other.storage_; }

}  // namespace velmora
