# Writes the source that gives a program the build id of the window module built with it
# (platform/program_module.h, kWindowsModuleBuild); run after the module is linked.
#   -DREADELF=<readelf> -DMODULE=<module file> -DOUT=<source to write>
# The source is rewritten only when the id changed, so an unchanged module relinks nothing.
execute_process(COMMAND ${READELF} -n ${MODULE} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Cannot read the notes of ${MODULE}")
endif()
if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "${MODULE} carries no build id")
endif()
set(build ${CMAKE_MATCH_1})
file(CONFIGURE OUTPUT ${OUT} CONTENT [=[// Generated after the window module was linked.
#include "platform/program_module.h"

namespace quor::plat {
// In a section of its own, so that the build is also read from a program's file (an update).
[[gnu::used, gnu::retain, gnu::section(".quor_module_build")]] const char kWindowsModuleBuild[] = "@build@";
}  // namespace quor::plat
]=] @ONLY)
