# cvpm --file install and cvpm uninstall of archives of 10,000 and 50,000 files below a
# prefix, beside tar -xjf twice + cp -a and rm -rf of the same tree, with peak memory.
# Run: cmake --build <build> --target cvpm-bench
add_custom_target(cvpm-bench
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cvpmBench.sh $<TARGET_FILE:cvpm> ${PROJECT_SOURCE_DIR}/share
  DEPENDS cvpm
  USES_TERMINAL
  VERBATIM
)
