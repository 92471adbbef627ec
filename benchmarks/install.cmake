# Install and uninstall of a 10,000-file archive beside tar + cp -a and rm -rf, and the
# peak memory of installing 50,000 files. Run: install-bench [files] [rounds] [memoryFiles]
add_executable(install-bench ${CMAKE_CURRENT_LIST_DIR}/installBench.cpp)
target_link_libraries(install-bench PRIVATE corvane-core)
target_compile_definitions(install-bench PRIVATE CORVANE_BENCH_SHARE_DIR="${PROJECT_SOURCE_DIR}/share")
