// Inside the registry layer: the commit side of WaitForRegistryChange.
#pragma once

#include <filesystem>

namespace quor::plat {

// The file whose change wakes the hive's waiters: "<hive file>-changed". Waiters create it;
// while nobody has ever waited on the hive it does not exist and a commit costs one failed
// lookup.
std::filesystem::path RegistryChangeFile(const std::filesystem::path& hiveFile);

// Called after every commit of a hive: touches its change file, which wakes every waiter.
void NotifyRegistryCommitted(const std::filesystem::path& hiveFile);

}  // namespace quor::plat
