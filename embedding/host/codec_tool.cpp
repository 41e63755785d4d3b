/*
 * Runs the host's codec subcommand. It either encodes a method call or a JSON value with the
 * standard codec and prints the bytes as lowercase hex, or it parses hex and prints the decoded
 * value or envelope as JSON. The hex comes from the argument or, for "-", from all of standard
 * input. RunCodecTool picks a branch by the first argument and the argument count. JSON and codec
 * errors thrown inside any branch are caught in one place and reported as malformed input. An
 * unknown command or a wrong count falls through to the usage text.
 */
#include "codec_tool.h"

#include <cstdint>
#include <iterator>
#include <optional>

#include "corvane/embedding/standard_codec.h"
#include "json_values.h"

namespace corvane::flutter_host {

namespace {

// Exit codes of RunCodecTool besides 0 for success; the header documents them to callers.
constexpr int kMalformedInput = 1;
constexpr int kUsage = 2;

// Two digits per byte, high nibble first, so the bytes {0x0A, 0xFF} become "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Accepts either letter case; -1 marks any other character, which ParseHex turns into a rejection
// of the whole text.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// White space between digits is allowed (hex copied from a dump); anything else is not.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair until its partner arrives, with -1 meaning none is pending;
  // pairs may straddle white space, so "a 1" gives the byte 0xA1.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    const int value = DigitValue(c);
    if (value < 0) {
      return std::nullopt;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // An odd digit count leaves a digit pending and is rejected like a bad character; the caller
  // reports both with the same message.
  if (high >= 0) {
    return std::nullopt;
  }
  return bytes;
}

std::string EnvelopeJson(const std::vector<uint8_t>& bytes) {
  // Empty bytes are the empty reply that stands for a method the plugin does not implement, so
  // they are reported as that kind rather than decoded.
  if (bytes.empty()) {
    return "{\"kind\":\"not_implemented\"}";
  }
  const embedding::DecodedEnvelope envelope = embedding::DecodeEnvelope(bytes);
  if (envelope.success) {
    return "{\"kind\":\"reply\",\"value\":" + ToJson(envelope.value) + "}";
  }
  std::string json = "{\"kind\":\"error\"";
  AppendErrorMembers(json, envelope);
  json += "}";
  return json;
}

}  // namespace

int RunCodecTool(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                 std::ostream& err) {
  // With no arguments the command is empty, matches no branch and ends in the usage text.
  const std::string command = arguments.empty() ? "" : arguments[0];
  const std::size_t count = arguments.size();
  try {
    if (command == "encode-call" && (count == 2 || count == 3)) {
      // Without a JSON argument the call's arguments are a default EncodableValue, the null value.
      const flutter::EncodableValue call_arguments =
          count == 3 ? ParseJson(arguments[2]) : flutter::EncodableValue();
      out << Hex(embedding::EncodeMethodCall(arguments[1], call_arguments)) << '\n';
      return 0;
    }
    if (command == "encode" && count == 2) {
      out << Hex(embedding::EncodeValue(ParseJson(arguments[1]))) << '\n';
      return 0;
    }
    if ((command == "decode" || command == "decode-envelope") && count == 2) {
      std::string hex = arguments[1];
      if (hex == "-") {
        // Reads everything left on `in`; because ParseHex skips white space, a multi-line dump
        // works here.
        hex.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      const std::optional<std::vector<uint8_t>> bytes = ParseHex(hex);
      if (!bytes) {
        err << "corvane-flutter-host: not an even number of hex digits\n";
        return kMalformedInput;
      }
      out << (command == "decode" ? ToJson(embedding::DecodeValue(*bytes)) : EnvelopeJson(*bytes))
          << '\n';
      return 0;
    }
  } catch (const JsonError& error) {
    err << "corvane-flutter-host: not JSON: " << error.what() << '\n';
    return kMalformedInput;
  } catch (const embedding::CodecError& error) {
    err << "corvane-flutter-host: not a valid encoding: " << error.what() << '\n';
    return kMalformedInput;
  }
  // Reached for any unknown command or wrong argument count, including a known command with too
  // many arguments.
  err << "usage: corvane-flutter-host codec encode-call METHOD [JSON] | encode JSON |"
         " decode HEX | decode-envelope HEX   (HEX - reads standard input)\n";
  return kUsage;
}

}  // namespace corvane::flutter_host
