# Versions, configuration, package record, shell runner, temporary directory, sorter.
add_executable(core-foundation-tests
  ${CMAKE_CURRENT_LIST_DIR}/versionUtilsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packageTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tempDirTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shellTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shellSessionEndTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interruptionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sorterTest.cpp
)
target_link_libraries(core-foundation-tests PRIVATE corvane-core corvane-testsupport corvane-test-main)
target_compile_definitions(core-foundation-tests PRIVATE
  CORE_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
gtest_discover_tests(core-foundation-tests DISCOVERY_TIMEOUT 30)
