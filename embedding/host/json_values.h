#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/embedding/standard_codec.h"
#include "flutter/encodable_value.h"

// JSON text to and from the values the standard codec carries, as the host's scripts and output
// lines use them: integers that fit in 32 bits are int32, other integers int64; numbers with a
// fraction or an exponent are float64; arrays are lists; objects are maps with string keys.
namespace corvane::flutter_host {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text is one JSON value (surrounding white space allowed). Throws JsonError.
flutter::EncodableValue ParseJson(std::string_view text);

// Typed lists come out as arrays of numbers. Map keys that are not strings come out as their own
// JSON text (the key 1 as "1"). Doubles always carry a fraction or an exponent, so that they read
// back as doubles; the values JSON has no number for come out as the strings "NaN", "Infinity"
// and "-Infinity". Bytes of a string that are not UTF-8 come out as U+FFFD. A custom value (which
// no message carries) throws JsonError.
std::string ToJson(const flutter::EncodableValue& value);

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `,"code":C,"message":M,"details":D` for an error envelope (a null message as null).
void AppendErrorMembers(std::string& out, const embedding::DecodedEnvelope& envelope);

}  // namespace corvane::flutter_host
