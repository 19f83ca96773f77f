// What the CRM already holds: a value a write would send compared with the one a query gave
// back, as Salesforce stores values, so that a write that would change nothing is left out.
#pragma once

#include "platform/salesforce_record.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace platform::salesforce {

// Whether the CRM, holding `stored` (a field's compact JSON as a query gave it, or nothing when
// the answer had no such field), already holds what sending `sent` (compact JSON) would store:
// texts equal, or both date-times of the same instant (the CRM answers
// 2025-02-13T10:04:18.000+0000 for 2025-02-13T10:04:18Z); an empty text, null and no field alike;
// numbers and booleans by value; with `list`, texts joined with ";" holding the same items in
// any order (a multi-select picklist gives them back in its own order, a registrar may list
// them in another).
bool sameAsStored(std::string_view sent, std::optional<std::string_view> stored, bool list);

// Whether `stored` already holds every field a create or update of `sent` would send (the
// fields of recordBody), each as sameAsStored tells; `lists` names the fields that hold lists.
bool holdsSent(const Record& stored, const Record& sent, std::span<const std::string_view> lists);

}  // namespace platform::salesforce
