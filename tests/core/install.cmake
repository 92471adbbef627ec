# Package database, file transaction, install and uninstall: real SQLite files, real
# bzip2 tar archives unpacked by GNU tar.
add_executable(core-install-tests
  ${CMAKE_CURRENT_LIST_DIR}/fileTransactionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packageDatabaseTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runLockTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/confinementTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interruptedInstallTest.cpp
)
target_link_libraries(core-install-tests PRIVATE corvane-core corvane-testsupport corvane-test-main)
target_compile_definitions(core-install-tests PRIVATE
  CORVANE_TEST_SHARE_DIR="${CORVANE_TEST_SHARE_DIR}"
  CORE_INSTALL_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data/install"
)
gtest_discover_tests(core-install-tests TEST_PREFIX "core.install." DISCOVERY_TIMEOUT 30)
