// JSON, in three parts, each with its own header:
//
// - json_scan.hpp, the scanner: checkJson, the strict syntax check, then JsonCursor, which
//   reads the checked text where it lies (kind, texts, integers, booleans, a compact copy) and
//   walks the members of an object or the elements of an array. Answers of the CRM are read
//   with it.
// - json_write.hpp, the writer: appendJsonString with our escaping, booleans and integers.
// - json_codec.hpp, the record codec: one field table per record type decodes registrar
//   lists (decodeJsonList) and encodes compact documents (encodeJsonRecord).
#pragma once

#include "platform/json_codec.hpp"
#include "platform/json_scan.hpp"
#include "platform/json_write.hpp"
