// The JSON record codec: one table of (key, member) per record type drives both the decoding
// of registrar lists and the encoding of compact documents.
//
// A record type R opts in with a function found by argument-dependent lookup:
//
//   constexpr auto jsonFields(std::type_identity<R>) {
//     return std::array{platform::field<&R::Fqdn>("fqdn"), platform::field<&R::ID>("id")};
//   }
//
// Members may be std::string (text), std::int64_t (integer), bool, TextList, Time, or another
// record type with its own jsonFields (nested object).
#pragma once

#include "platform/time.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// A list of texts that may be absent: nullopt encodes as null, an empty vector as [].
using TextList = std::optional<std::vector<std::string>>;

// Appends text as a JSON string: \" \\ \n \r \t, other controls as \u00xx, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Decodes a body holding exactly one JSON value (between optional blanks) into out, with the
// record decoder's syntax check and its string rules: invalid UTF-8 and lone surrogates become
// U+FFFD. A repeated key keeps its last value; numbers get the types nlohmann/json gives them.
// Gives the error text when the body is refused; out is then null. Nesting costs heap, never
// stack, so no depth is refused.
std::optional<std::string> parseJsonValue(std::string_view body, nlohmann::json& out);

// The table-driven codec, defined in json_codec.hpp:
//
//   template <auto Member> constexpr auto field(std::string_view key);
//     One entry of a record's table.
//
//   template <class R>
//   std::optional<std::string> decodeJsonList(std::string_view body, std::vector<R>& out);
//     Decodes a whole body holding one JSON array of R (or null, giving no records) into out,
//     which it clears first. Gives the error text when the body is refused; out is then empty.
//     Keys match exactly, else case-insensitively (first field in table order); unknown keys
//     are skipped; a repeated key is decoded again; null leaves a field as it is (a TextList
//     becomes absent); a value of the wrong kind refuses the whole body, naming key and kind.
//
//   template <class R> void appendJsonRecord(std::string& out, const R& record);
//   template <class R> std::string encodeJsonRecord(const R& record);
//     The compact document: every field in table order under its key.

}  // namespace platform

#include "platform/json_codec.hpp"
