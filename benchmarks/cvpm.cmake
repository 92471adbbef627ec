# cvpm --file install of a 10,000-file archive below a prefix, beside tar -xjf twice and
# cp -a of its files tree. Run: cmake --build <build> --target cvpm-bench
add_custom_target(cvpm-bench
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cvpmBench.sh $<TARGET_FILE:cvpm> ${PROJECT_SOURCE_DIR}/share 10000 5
  DEPENDS cvpm
  USES_TERMINAL
  VERBATIM
)
