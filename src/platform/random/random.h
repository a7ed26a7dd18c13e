#pragma once

#include <cstddef>
#include <string>

#include "platform/error/error.h"

namespace palimor::platform::random {

// Fills buf from the operating system's secure source.
Result<void> Fill(void* buf, std::size_t n);
// A version-4 UUID in lower-case canonical text (36 characters).
std::string NewUUID();
// Unpadded URL-safe Base64 of 32 secure random bytes (43 characters).
Result<std::string> Token32();
std::string Base64URL(const unsigned char* data, std::size_t n);
// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace palimor::platform::random
