# Package database, file transaction, install and uninstall: real SQLite files, real
# bzip2 tar archives unpacked by GNU tar.
add_executable(core-install-tests
  fileTransactionTest.cpp
  packageDatabaseTest.cpp
  installTest.cpp
)
target_link_libraries(core-install-tests PRIVATE corvane-core corvane-testsupport GTest::gtest_main)
target_compile_definitions(core-install-tests PRIVATE
  CORVANE_TEST_SHARE_DIR="${CORVANE_TEST_SHARE_DIR}"
  CORE_INSTALL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/install"
)
gtest_discover_tests(core-install-tests)
