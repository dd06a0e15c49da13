/*
 * Turns a numeric Windows error code into a fixed English sentence by searching a constant table
 * from front to back. The table never changes and each call builds its own string, so calls share
 * no mutable state and need no set-up or order.
 */
#include "platform/system_error_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quor::plat {

namespace {
// The size is written out, so it must grow with the list: one row too many does not compile, one
// too few leaves a zero code with a null text at the end. Row order is free for the search, but
// the first of two equal codes would win.
constexpr std::array<std::pair<std::uint32_t, const char*>, 24> kTexts = {{
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {17, "The system cannot move the file to a different disk drive."},
    {32, "The process cannot access the file because it is being used by another process."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1003, "Cannot complete this function."},
    {1009, "The configuration registry database is corrupt."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1223, "The operation was canceled by the user."},
    {1921, "The name of the file cannot be resolved by the system."},
}};
}  // namespace

std::string SystemErrorText(std::uint32_t code) {
  const auto it = std::find_if(kTexts.begin(), kTexts.end(), [code](const auto& e) { return e.first == code; });
  // The end test comes first because the end iterator must not be dereferenced. Code 5 gives
  // "Access is denied.", while 4 has no row and gives "".
  return it == kTexts.end() ? std::string() : std::string(it->second);
}

}  // namespace quor::plat
