/*
 * Encodes and decodes Flutter's standard message codec format: a type byte, then the value, with
 * sizes in a one-, three- or five-byte prefix and multi-byte numbers padded to their own
 * alignment. Writer appends to a caller's vector and throws for what it cannot encode; AppendValue
 * rolls the vector back on a throw, and the Encode functions first reserve the estimate from
 * EncodedSizeBound. Reader walks a span with one position, and every failure throws CodecError
 * carrying the offset where it was detected. A method call is a name string followed by its
 * arguments. An envelope is a kind byte: 0 followed by a result, or 1 followed by an error's code,
 * message, details and optional stack trace.
 */
#include "corvane/embedding/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace corvane::embedding {

static_assert(std::endian::native == std::endian::little,
              "the format is little-endian and the values are copied as they lie in memory");

namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// The type byte that opens each encoded value; the reader fails on any byte not listed here.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Sizes below this take one byte; 254 announces a 16-bit size, 255 a 32-bit one.
constexpr std::size_t kOneByteSizeLimit = 254;

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void Byte(uint8_t value) { out_.push_back(value); }

  template <typename T>
  void Scalar(T value) {
    Bytes(&value, sizeof(value));
  }

  void Bytes(const void* data, std::size_t size) {
    const auto* first = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), first, first + size);
  }

  // Alignment counts from the start of the whole vector, not from where the current value began: a
  // float64 whose type byte lands at offset 0 gets 7 zero bytes and its payload at offset 8.
  void Align(std::size_t alignment) {
    while (out_.size() % alignment != 0) {
      out_.push_back(0);
    }
  }

  // For example, 253 takes the single byte 253, 254 takes 254 followed by a uint16 (three bytes),
  // and 70000 takes 255 followed by a uint32 (five bytes).
  void Size(std::size_t size) {
    if (size < kOneByteSizeLimit) {
      Byte(static_cast<uint8_t>(size));
    } else if (size <= std::numeric_limits<uint16_t>::max()) {
      Byte(254);
      Scalar(static_cast<uint16_t>(size));
    } else if (size <= std::numeric_limits<uint32_t>::max()) {
      Byte(255);
      Scalar(static_cast<uint32_t>(size));
    } else {
      throw std::length_error("a size above 2^32 - 1 cannot be encoded");
    }
  }

  template <typename Element>
  void TypedList(uint8_t type, const std::vector<Element>& list) {
    Byte(type);
    Size(list.size());
    // The padding follows the size prefix: an int32 list of two at offset 0 has its type at 0, its
    // size at 1, two zero bytes, and its data at 4 to 11.
    Align(sizeof(Element) > 1 ? sizeof(Element) : 1);
    if (!list.empty()) {
      Bytes(list.data(), list.size() * sizeof(Element));
    }
  }

  void Value(const EncodableValue& value) {
    // Visits the underlying variant so that each alternative it holds reaches its own Held
    // overload.
    std::visit([this](const auto& held) { Held(held); },
               static_cast<const EncodableValue::super&>(value));
  }

 private:
  void Held(std::monostate) { Byte(kNull); }
  void Held(bool value) { Byte(value ? kTrue : kFalse); }
  void Held(int32_t value) {
    Byte(kInt32);
    Scalar(value);
  }
  void Held(int64_t value) {
    Byte(kInt64);
    Scalar(value);
  }
  void Held(double value) {
    Byte(kFloat64);
    Align(8);
    Scalar(value);
  }
  void Held(const std::string& value) {
    Byte(kString);
    Size(value.size());
    Bytes(value.data(), value.size());
  }
  void Held(const std::vector<uint8_t>& value) { TypedList(kUint8List, value); }
  void Held(const std::vector<int32_t>& value) { TypedList(kInt32List, value); }
  void Held(const std::vector<int64_t>& value) { TypedList(kInt64List, value); }
  void Held(const std::vector<double>& value) { TypedList(kFloat64List, value); }
  void Held(const std::vector<float>& value) { TypedList(kFloat32List, value); }
  void Held(const EncodableList& value) {
    Byte(kList);
    Size(value.size());
    for (const EncodableValue& element : value) {
      Value(element);
    }
  }
  // Only a codec extension knows how to write one, and this codec has none. No type byte could
  // stand in for it: the reader would take it for some other value.
  [[noreturn]] void Held(const CustomEncodableValue&) {
    throw CodecError("a custom value cannot be encoded without a codec extension", out_.size());
  }
  void Held(const EncodableMap& value) {
    Byte(kMap);
    Size(value.size());
    // Key then value for each entry, in the map's own iteration order.
    for (const auto& [key, element] : value) {
      Value(key);
      Value(element);
    }
  }

  std::vector<uint8_t>& out_;
};

// At least the bytes the value's encoding takes, so that a message is allocated once: a large
// configuration would otherwise be copied as the buffer grows, into fresh pages each time.
std::size_t EncodedSizeBound(const EncodableValue& value) {
  // A type byte, the longest size prefix and the most padding.
  constexpr std::size_t kFraming = 1 + 5 + 7;
  // Each value is charged its type byte, up to five size bytes and up to seven padding bytes, plus
  // 8 for a scalar; a three-byte string is charged 16 where its encoding takes 5.
  return std::visit(
      [](const auto& held) -> std::size_t {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, EncodableList>) {
          std::size_t size = kFraming;
          for (const EncodableValue& element : held) {
            size += EncodedSizeBound(element);
          }
          return size;
        } else if constexpr (std::is_same_v<Held, EncodableMap>) {
          std::size_t size = kFraming;
          for (const auto& [key, element] : held) {
            size += EncodedSizeBound(key) + EncodedSizeBound(element);
          }
          return size;
        } else if constexpr (std::is_same_v<Held, std::string>) {
          return kFraming + held.size();
        } else if constexpr (std::is_same_v<Held, std::vector<uint8_t>> ||
                             std::is_same_v<Held, std::vector<int32_t>> ||
                             std::is_same_v<Held, std::vector<int64_t>> ||
                             std::is_same_v<Held, std::vector<double>> ||
                             std::is_same_v<Held, std::vector<float>>) {
          // Elements are charged at their in-memory size, which is exactly what TypedList copies.
          return kFraming + held.size() * sizeof(typename Held::value_type);
        } else {
          return kFraming + 8;
        }
      },
      static_cast<const EncodableValue::super&>(value));
}

class Reader {
 public:
  // The reader keeps only a view: the message must outlive it, though decoded strings and lists
  // are copied out of it.
  explicit Reader(std::span<const uint8_t> message) : message_(message) {}

  bool AtEnd() const { return position_ == message_.size(); }
  std::size_t position() const { return position_; }

  [[noreturn]] void Fail(const std::string& reason) const { throw CodecError(reason, position_); }

  void ExpectEnd() const {
    if (!AtEnd()) {
      Fail("unexpected bytes after the end of the message");
    }
  }

  uint8_t Byte() {
    Need(1);
    return message_[position_++];
  }

  template <typename T>
  T Scalar() {
    Need(sizeof(T));
    T value;
    std::memcpy(&value, message_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }

  void Align(std::size_t alignment) {
    // Like the writer, counts from the start of the span: at position 1 with alignment 8 the
    // padding is 7, and at position 8 it is 0, so the span must begin where the writer's vector
    // began.
    const std::size_t padding = (alignment - position_ % alignment) % alignment;
    Need(padding);
    position_ += padding;
  }

  // A first byte of 255 means a uint32 follows; 254 means a uint16.
  std::size_t Size() {
    const uint8_t first = Byte();
    if (first < kOneByteSizeLimit) {
      return first;
    }
    if (first == 254) {
      return Scalar<uint16_t>();
    }
    return Scalar<uint32_t>();
  }

  EncodableValue Value(std::size_t depth) {
    const std::size_t type_position = position_;
    const uint8_t type = Byte();
    switch (type) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32:
        return EncodableValue(Scalar<int32_t>());
      case kInt64:
        return EncodableValue(Scalar<int64_t>());
      case kFloat64:
        Align(8);
        return EncodableValue(Scalar<double>());
      case kString:
      // The decoded large integer is an ordinary string value, indistinguishable from a kString
      // one.
      case kLargeInt: {
        // A large integer is its hexadecimal text; it is read as that text.
        const std::size_t size = Size();
        Need(size);
        std::string text(reinterpret_cast<const char*>(message_.data() + position_), size);
        position_ += size;
        return EncodableValue(std::move(text));
      }
      case kUint8List:
        return EncodableValue(TypedList<uint8_t>());
      case kInt32List:
        return EncodableValue(TypedList<int32_t>());
      case kInt64List:
        return EncodableValue(TypedList<int64_t>());
      case kFloat64List:
        return EncodableValue(TypedList<double>());
      case kFloat32List:
        return EncodableValue(TypedList<float>());
      case kList: {
        NestDeeper(depth);
        const std::size_t size = Size();
        // Every element takes at least one byte: a size beyond the rest is a lie, refused
        // before anything is allocated for it.
        Need(size);
        EncodableList list;
        // The reservation is bounded by the bytes that remain, since Need passed.
        list.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
          list.push_back(Value(depth + 1));
        }
        return EncodableValue(std::move(list));
      }
      case kMap: {
        NestDeeper(depth);
        const std::size_t size = Size();
        // Each entry takes at least two bytes, a key's type byte and a value's, so with 10 bytes
        // left at most 5 entries can fit.
        if (size > (message_.size() - position_) / 2) {
          Fail("map size beyond the end of the message");
        }
        EncodableMap map;
        for (std::size_t i = 0; i < size; ++i) {
          EncodableValue key = Value(depth + 1);
          EncodableValue element = Value(depth + 1);
          // A repeated key keeps the last value read for it.
          map.insert_or_assign(std::move(key), std::move(element));
        }
        return EncodableValue(std::move(map));
      }
      default:
        // The error points at the type byte itself, not at the byte after it.
        throw CodecError("unknown type byte " + std::to_string(type), type_position);
    }
  }

 private:
  void Need(std::size_t count) const {
    // The count is compared against the bytes left rather than against position_ + count, which
    // could wrap for a huge count; position_ never passes the message's size.
    if (count > message_.size() - position_) {
      Fail("message truncated");
    }
  }

  void NestDeeper(std::size_t depth) const {
    // The top-level value reads at depth 0, and only lists and maps count as a level.
    if (depth >= kMaxNestingDepth) {
      Fail("lists and maps nested too deeply");
    }
  }

  template <typename Element>
  std::vector<Element> TypedList() {
    const std::size_t count = Size();
    if (sizeof(Element) > 1) {
      Align(sizeof(Element));
    }
    // Division rather than count * sizeof(Element) keeps a huge count from wrapping past the
    // check.
    if (count > (message_.size() - position_) / sizeof(Element)) {
      Fail("list size beyond the end of the message");
    }
    std::vector<Element> list(count);
    if (count > 0) {
      std::memcpy(list.data(), message_.data() + position_, count * sizeof(Element));
    }
    position_ += count * sizeof(Element);
    return list;
  }

  std::span<const uint8_t> message_;
  std::size_t position_ = 0;
};

// The position is taken before reading so that a wrong type is reported at the value's start.
std::optional<std::string> OptionalString(Reader& reader, const char* what) {
  const std::size_t position = reader.position();
  EncodableValue value = reader.Value(0);
  if (value.IsNull()) {
    return std::nullopt;
  }
  if (auto* text = std::get_if<std::string>(&value)) {
    return std::move(*text);
  }
  throw CodecError(std::string(what) + " is neither a string nor null", position);
}

}  // namespace

// On any throw the vector is cut back to its size on entry, so the caller's earlier bytes survive
// untouched.
void AppendValue(const EncodableValue& value, std::vector<uint8_t>& message) {
  const std::size_t start = message.size();
  try {
    Writer(message).Value(value);
  } catch (...) {
    // Half a value would read as the start of another.
    message.resize(start);
    throw;
  }
}

std::vector<uint8_t> EncodeValue(const EncodableValue& value) {
  std::vector<uint8_t> message;
  message.reserve(EncodedSizeBound(value));
  AppendValue(value, message);
  return message;
}

std::vector<uint8_t> EncodeMethodCall(const std::string& method, const EncodableValue& arguments) {
  std::vector<uint8_t> message;
  // No rollback is needed here: on a throw the local vector is simply discarded.
  message.reserve(1 + 5 + method.size() + EncodedSizeBound(arguments));
  Writer writer(message);
  writer.Byte(kString);
  writer.Size(method.size());
  writer.Bytes(method.data(), method.size());
  writer.Value(arguments);
  return message;
}

std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue& result) {
  std::vector<uint8_t> message;
  message.reserve(1 + EncodedSizeBound(result));
  message.push_back(0);
  AppendValue(result, message);
  return message;
}

std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                         const EncodableValue& details) {
  std::vector<uint8_t> envelope;
  // Added to the details' bound: the kind byte, plus a type byte and a five-byte size prefix for
  // each of the two strings.
  envelope.reserve(1 + 2 * (1 + 5) + code.size() + message.size() + EncodedSizeBound(details));
  envelope.push_back(1);
  AppendValue(EncodableValue(code), envelope);
  // An empty message is written as null, so it decodes as no message rather than an empty string.
  AppendValue(message.empty() ? EncodableValue() : EncodableValue(message), envelope);
  AppendValue(details, envelope);
  return envelope;
}

EncodableValue DecodeValue(std::span<const uint8_t> message) {
  Reader reader(message);
  EncodableValue value = reader.Value(0);
  // Trailing bytes make the whole message fail, even after a complete value.
  reader.ExpectEnd();
  return value;
}

DecodedMethodCall DecodeMethodCall(std::span<const uint8_t> message) {
  Reader reader(message);
  DecodedMethodCall call;
  std::optional<std::string> method = OptionalString(reader, "the method name");
  if (!method) {
    reader.Fail("the method name is null");
  }
  call.method = std::move(*method);
  call.arguments = reader.Value(0);
  reader.ExpectEnd();
  return call;
}

DecodedEnvelope DecodeEnvelope(std::span<const uint8_t> message) {
  Reader reader(message);
  DecodedEnvelope envelope;
  // An empty message fails here as truncated.
  const uint8_t kind = reader.Byte();
  if (kind == 0) {
    envelope.success = true;
    envelope.value = reader.Value(0);
  } else if (kind == 1) {
    std::optional<std::string> code = OptionalString(reader, "the error code");
    if (!code) {
      reader.Fail("the error code is null");
    }
    envelope.code = std::move(*code);
    envelope.message = OptionalString(reader, "the error message");
    envelope.details = reader.Value(0);
    // The stack trace is read only to check that it is a string or null, then dropped.
    if (!reader.AtEnd()) {
      OptionalString(reader, "the stack trace");
    }
  } else {
    // The kind byte is always at offset 0.
    throw CodecError("unknown envelope kind " + std::to_string(kind), 0);
  }
  reader.ExpectEnd();
  return envelope;
}

}  // namespace corvane::embedding
