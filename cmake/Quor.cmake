# Build conventions shared by every folder.
#
# quor_folder_library(NAME <lib> DEPS <targets...>)
#   Library <lib> from the folder's *.cpp (sub-folders app/, tests/ excluded).
#   Tests: tests/*_test.cpp (label unit), tests/*_itest.cpp (label integration),
#   tests/*_fbtest.cpp (label integration, needs the Firebird test server),
#   tests/*_guitest.cpp (label gui, on an X server of the test's own (Xvfb with openbox,
#   started and stopped by scripts/x-server-run.sh) with a private XDG_RUNTIME_DIR; the test
#   creates its QApplication in its environment's set-up). Each test file is one
#   executable linked with <lib>, GTest and GMock.
#   tests/helpers/*.cpp: one helper executable each (named after the file),
#   built before the tests; tests find them in QUOR_BIN_DIR.

set(QUOR_TEST_TIMEOUT 300)
set(QUOR_MODULE_BUILD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuorModuleBuild.cmake)

set(QUOR_X_SERVER_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/x-server-run.sh)
# Qt wants a runtime folder of its own for gui tests, owned by the user and 0700.
set(QUOR_GUI_RUNTIME_DIR ${CMAKE_BINARY_DIR}/gui-test-runtime)
file(MAKE_DIRECTORY ${QUOR_GUI_RUNTIME_DIR})
file(CHMOD ${QUOR_GUI_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Tests run the real programs and tools, so every test depends on all of them.
if(NOT TARGET quor_programs)
  add_custom_target(quor_programs)
endif()

function(quor_add_executable name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(COMMAND quor_embed_version)
    quor_embed_version(${name})
  endif()
  add_dependencies(quor_programs ${name})
endfunction()

function(quor_folder_library)
  cmake_parse_arguments(Q "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${Q_NAME} STATIC ${srcs})
    target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
  else()
    add_library(${Q_NAME} INTERFACE)
    target_include_directories(${Q_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPS})
  endif()

  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/*.cpp)
  foreach(h ${helpers})
    get_filename_component(hn ${h} NAME_WE)
    quor_add_executable(${hn} ${h})
    target_link_libraries(${hn} PRIVATE ${Q_NAME})
  endforeach()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    set(label unit)
    set(fixture "")
    if(tn MATCHES "_itest$")
      set(label integration)
    elseif(tn MATCHES "_fbtest$")
      set(label integration)
      set(fixture firebird)
    elseif(tn MATCHES "_guitest$")
      set(label gui)
    endif()
    add_executable(${tn} ${t})
    target_include_directories(${tn} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${tn} PRIVATE ${Q_NAME} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${tn} PRIVATE
      QUOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      QUOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${tn} quor_programs)
    set(props LABELS ${label} TIMEOUT ${QUOR_TEST_TIMEOUT})
    if(fixture)
      list(APPEND props FIXTURES_REQUIRED ${fixture})
    endif()
    if(label STREQUAL "gui")
      # Window tests wait for exposure and send keys through Qt's test library; a folder with
      # window tests finds Qt6's Test component.
      target_link_libraries(${tn} PRIVATE Qt6::Test)
      # Each window test process runs on an X server of its own, where modal dialogs, menus and
      # focus behave as on a desktop (the offscreen platform activates no window). The
      # "emulator" is the launcher gtest_discover_tests puts before every test command.
      set_target_properties(${tn} PROPERTIES CROSSCOMPILING_EMULATOR ${QUOR_X_SERVER_RUN})
      list(APPEND props ENVIRONMENT_MODIFICATION XDG_RUNTIME_DIR=set:${QUOR_GUI_RUNTIME_DIR})
    endif()
    gtest_discover_tests(${tn} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  endforeach()
endfunction()

# quor_add_program(<program> MAIN <source> CORE <libraries...>
#                  [WINDOWS <module source> WINDOW_LIBS <libraries...>])
#   The program from its main source, linked with the core libraries. With WINDOWS, its window
#   modes go into the shared module "<program>-windows.so" beside it, which the program loads
#   only when a window mode is chosen (platform/program_module.h), so the program itself links
#   no Qt and its other modes never map it. The module holds the window libraries' objects and
#   no core object: it resolves those from the program, which exports its symbols and holds the
#   core libraries whole, so both share one copy of each core object and its state. The program
#   finds the module's file name in QUOR_WINDOWS_MODULE, and the linker's build id of the module
#   built with it in kWindowsModuleBuild (written after the module is linked): it loads no other.
function(quor_add_program program)
  cmake_parse_arguments(Q "" "MAIN;WINDOWS" "CORE;WINDOW_LIBS" ${ARGN})
  quor_add_executable(${program} ${Q_MAIN})
  if(NOT Q_WINDOWS)
    target_link_libraries(${program} PRIVATE ${Q_CORE})
    return()
  endif()
  # The target is named as its file, so the module's version record names it as Windows would.
  set(module ${program}-windows.so)
  set(objects "")
  foreach(lib ${Q_WINDOW_LIBS})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_library(${module} MODULE ${Q_WINDOWS} ${objects})
  set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  target_include_directories(${module} PRIVATE ${PROJECT_SOURCE_DIR})
  if(COMMAND quor_embed_version)
    quor_embed_version(${module})
  endif()
  target_link_libraries(${module} PRIVATE Qt6::Widgets fmt::fmt)
  target_link_options(${module} PRIVATE -Wl,--build-id=sha1)
  set(build_source ${CMAKE_CURRENT_BINARY_DIR}/quor_module/${program}_module_build.cpp)
  add_custom_command(TARGET ${module} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DMODULE=$<TARGET_FILE:${module}>
            -DOUT=${build_source} -P ${QUOR_MODULE_BUILD_SCRIPT}
    BYPRODUCTS ${build_source} VERBATIM)
  target_sources(${program} PRIVATE ${build_source})
  add_dependencies(${program} ${module})
  add_dependencies(quor_programs ${module})
  set(whole "")
  foreach(lib ${Q_CORE})
    list(APPEND whole $<TARGET_FILE:${lib}>)
  endforeach()
  # Whole first: the plain core libraries after it then add nothing twice.
  target_link_libraries(${program} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive ${Q_CORE})
  set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${program} PRIVATE QUOR_WINDOWS_MODULE="$<TARGET_FILE_NAME:${module}>")
endfunction()
