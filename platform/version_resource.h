// Version records of executables: the record in the ELF section ".quor_verinfo" (laid out as
// platform/version_resource_record.h builds it) and the walk over its string table.
//
// Every length and offset is checked against the data it points into, in the ELF headers as
// in the record: a truncated or malformed file or record is an EVersionResourceError, never a
// read outside the data, an endless walk or a crash.
#pragma once

#include "platform/exception.h"
#include "platform/version_resource_record.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::plat {

QUOR_EXCEPTION_CLASS(EVersionResourceError, Exception);

inline constexpr const char* kVersionSectionName = ".quor_verinfo";

// The raw record of an ELF file: nullopt when the file has no such section. Raises
// EVersionResourceError with the system's text when the file cannot be read, and when it is
// not an ELF file or its headers are damaged.
std::optional<std::string> ReadVersionResource(const std::filesystem::path& file);

// The contents of the section `name` of an ELF file, with the same checks; nullopt without one.
std::optional<std::string> ReadElfSection(const std::filesystem::path& file, std::string_view name);

// Overwrites the record of an ELF file in place (padded with zeros to the section's size), so
// that a copy of an executable can carry another version; raises when the file has no version
// section or the record does not fit it.
void ReplaceVersionResource(const std::filesystem::path& file, std::string_view record);

// The string entries of a record, in record order, as (key, value) in UTF-8, keys as written.
// The walk starts at the first string entry and ends at the first entry whose value length is
// 0. Raises EVersionResourceError for a record not of this layout or damaged: a length that
// does not reach past its header, an entry or text running past the record, a position beyond
// the 16-bit range, a walk that meets the record's end before its terminating entry.
std::vector<std::pair<std::string, std::string>> ParseVersionStrings(std::string_view record);

// A record built at run time (tests, tools). Keys and values in UTF-8.
std::string BuildVersionRecord(const verinfo::FixedFileInfo& fixed,
                               const std::vector<std::pair<std::string, std::string>>& strings);

// The program's own executable and the file of the module holding this code.
std::filesystem::path OwnExecutablePath();
std::filesystem::path OwnModulePath();

}  // namespace quor::plat
