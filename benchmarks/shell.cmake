# Shell runner: runs of `true` through Shell against spawning bash directly.
add_executable(shell-bench ${CMAKE_CURRENT_LIST_DIR}/shellBench.cpp)
target_link_libraries(shell-bench PRIVATE corvane-core benchmark::benchmark)
