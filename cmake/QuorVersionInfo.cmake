# Version records: quor_embed_version(<target>) compiles the target's version record into it, in
# the ELF section .quor_verinfo that the version reader takes from any file.
#
# The record is built at compile time from a generated source (cmake/quor_verinfo.cpp.in) and
# kept by the compiler and the linker (used, retain), so neither a static library nor section
# garbage collection can drop it. Per-target texts, read when the build files are generated:
#   QUOR_FILE_DESCRIPTION  (default: the target's name)
#   QUOR_PRODUCT_NAME      (default: the project's name)
#   QUOR_COMMENTS          (default: none)
# Texts must not hold '"' or '\'. The version is the project's version with QUOR_BUILD_NUMBER
# as its fourth part.

set(QUOR_BUILD_NUMBER 0 CACHE STRING "Fourth part of every executable's file version")
set(QUOR_COMPANY_NAME "Quor Software" CACHE STRING "Company name in the version records")
set(QUOR_VERINFO_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/quor_verinfo.cpp.in)

function(quor_embed_version target)
  set(QV_MAJOR ${PROJECT_VERSION_MAJOR})
  set(QV_MINOR ${PROJECT_VERSION_MINOR})
  set(QV_RELEASE ${PROJECT_VERSION_PATCH})
  if(QV_MINOR STREQUAL "")
    set(QV_MINOR 0)
  endif()
  if(QV_RELEASE STREQUAL "")
    set(QV_RELEASE 0)
  endif()
  set(QV_BUILD ${QUOR_BUILD_NUMBER})
  set(QV_COMPANY "${QUOR_COMPANY_NAME}")
  set(QV_TARGET ${target})
  set(QV_DESCRIPTION "$<IF:$<BOOL:$<TARGET_PROPERTY:${target},QUOR_FILE_DESCRIPTION>>,$<TARGET_PROPERTY:${target},QUOR_FILE_DESCRIPTION>,${target}>")
  set(QV_PRODUCT "$<IF:$<BOOL:$<TARGET_PROPERTY:${target},QUOR_PRODUCT_NAME>>,$<TARGET_PROPERTY:${target},QUOR_PRODUCT_NAME>,${PROJECT_NAME}>")
  set(QV_COMMENTS "$<TARGET_PROPERTY:${target},QUOR_COMMENTS>")
  set(QV_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  file(READ ${QUOR_VERINFO_TEMPLATE} template)
  string(CONFIGURE "${template}" content @ONLY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/quor_verinfo/${target}_verinfo.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
  set_property(SOURCE ${out} APPEND PROPERTY OBJECT_DEPENDS ${QUOR_VERINFO_TEMPLATE})
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
