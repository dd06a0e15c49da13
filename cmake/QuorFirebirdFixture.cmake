# The scratch Firebird server that the *_fbtest tests share: started before the first of them,
# stopped after the last. Tests read its connection data from
# ${CMAKE_BINARY_DIR}/firebird-test/server.env (QUOR_BIN_DIR/../firebird-test/server.env) and
# create their own databases and users on it.
set(QUOR_FIREBIRD_TEST_DIR ${CMAKE_BINARY_DIR}/firebird-test)

add_test(NAME firebird_start
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/firebird-server.sh start ${QUOR_FIREBIRD_TEST_DIR})
set_tests_properties(firebird_start PROPERTIES
  FIXTURES_SETUP firebird LABELS integration TIMEOUT 120)

add_test(NAME firebird_stop
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/firebird-server.sh stop ${QUOR_FIREBIRD_TEST_DIR})
set_tests_properties(firebird_stop PROPERTIES
  FIXTURES_CLEANUP firebird LABELS integration TIMEOUT 120)
