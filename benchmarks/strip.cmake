# strip-debug-from-package on staging trees of 10,000 files, without ELF files and with
# one in 100, beside tar -cf of the same tree, bare and under fakeroot -u.
# Run: cmake --build <build> --target strip-bench
# (or benchmarks/stripBench.sh [ROUNDS] [FILES] SCRIPT... to compare versions of the script)
add_custom_target(strip-bench
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stripBench.sh ${PROJECT_SOURCE_DIR}/share/cv-build/bin/strip-debug-from-package
  USES_TERMINAL
  VERBATIM
)
