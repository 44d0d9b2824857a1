// Sealed vault entries and their document keys: the MetaKey operations declared in keys.hpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "dovecask_core/keys.hpp"
#include "dovecask_core/records.hpp"

namespace dovecask::core {

inline constexpr size_t kMaxEntryBytes = 65536;
inline constexpr uint8_t kEntryVersion = 1;
inline constexpr std::string_view kEntryKeyPrefix = "dovecask/v1/entry/";
inline constexpr std::string_view kAdRecordPrefix = "dovecask/v1/record/";
inline constexpr std::string_view kEntryKindFile = "file";
inline constexpr std::string_view kEntryKindFolder = "folder";
inline constexpr std::string_view kEntryKindCert = "device-cert";
inline constexpr std::string_view kEntryKindRevocation = "device-revocation";

}  // namespace dovecask::core
