// The libFuzzer entry point every target defines, and a view of its bytes as text.
#pragma once

#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run, as a crash the fuzzer reports, when text is not one well-formed JSON value.
inline void requireJson(std::string_view text) {
  if (!platform::checkJson(text).ok()) std::abort();
}
