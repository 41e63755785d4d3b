#ifndef CORVANE_EMBEDDING_WRAPPER_ENCODABLE_VALUE_H_
#define CORVANE_EMBEDDING_WRAPPER_ENCODABLE_VALUE_H_

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

}  // namespace flutter

// The order of map keys. It is spelled out here, for every comparison of two values, because
// letting `<` reach the variant's own ordering would go through the containers' three-way
// comparison, which cannot be resolved for a type that contains itself.
template <>
struct std::less<flutter::EncodableValue> {
  bool operator()(const flutter::EncodableValue& lhs, const flutter::EncodableValue& rhs) const;
};

namespace flutter {

// Any object, carried in an EncodableValue for a codec that has an extension to write it. The
// standard codec has none and refuses to encode one. Two custom values are equal only when they
// are the same object, and are ordered by where they lie, so that one can be a map key: their
// contents need not be comparable at all.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}

  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }

  bool operator<(const CustomEncodableValue& other) const {
    // std::less, unlike <, orders pointers to unrelated objects.
    return std::less<const CustomEncodableValue*>()(this, &other);
  }
  bool operator==(const CustomEncodableValue& other) const { return this == &other; }

 private:
  std::any value_;
};

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
// The real wrapper's alternatives in its order: plugins switch on index() and call std::get<N>,
// and the same number has to mean the same alternative here.
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, CustomEncodableValue, std::vector<float>>;
}  // namespace internal

// A value the standard codec carries. Conversions into it are explicit, so that a pointer or a
// stray integer never silently becomes a boolean value.
class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;
  using super::super;
  using super::operator=;

  EncodableValue() = default;

  // Implicit, as in the real wrapper, where code hands a custom value on as an EncodableValue
  // without spelling the conversion out; a custom value is never a stray one.
  EncodableValue(const CustomEncodableValue& value) : super(value) {}

  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* other) {
    *this = std::string(other);
    return *this;
  }

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, EncodableValue>) constexpr explicit EncodableValue(
      T&& t) noexcept(std::is_nothrow_constructible_v<super, T&&>)
      : super(std::forward<T>(t)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The integer as 64 bits, whichever width it was carried in. Throws std::bad_variant_access
  // when the value is not an integer.
  int64_t LongValue() const {
    if (const int32_t* narrow = std::get_if<int32_t>(this)) {
      return *narrow;
    }
    return std::get<int64_t>(*this);
  }

  // Orders by type first, then by content.
  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    return std::less<EncodableValue>()(lhs, rhs);
  }
};

}  // namespace flutter

inline bool std::less<flutter::EncodableValue>::operator()(
    const flutter::EncodableValue& lhs, const flutter::EncodableValue& rhs) const {
  using flutter::EncodableList;
  using flutter::EncodableMap;
  using flutter::EncodableValue;
  if (lhs.index() != rhs.index()) {
    return lhs.index() < rhs.index();
  }
  const std::less<EncodableValue>& less = *this;
  return std::visit(
      [&rhs, &less](const auto& left) -> bool {
        using Held = std::decay_t<decltype(left)>;
        const Held& right = std::get<Held>(rhs);
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<Held, EncodableMap>) {
          return std::lexicographical_compare(
              left.begin(), left.end(), right.begin(), right.end(),
              [&less](const auto& a, const auto& b) {
                return less(a.first, b.first) ||
                       (!less(b.first, a.first) && less(a.second, b.second));
              });
        } else if constexpr (std::is_same_v<Held, EncodableList>) {
          return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                              less);
        } else {
          return left < right;
        }
      },
      static_cast<const EncodableValue::super&>(lhs));
}

#endif  // CORVANE_EMBEDDING_WRAPPER_ENCODABLE_VALUE_H_
