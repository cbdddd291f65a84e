# Soak: 1,000 messages through one component to aiosmtpd (bench/bench_soak.sh adds the
# concurrent quillpost-send run).
add_executable(bench_soak ${CMAKE_CURRENT_LIST_DIR}/SoakSmtp.cpp)
target_link_libraries(bench_soak PRIVATE smtp testsupport Qt6::Core)
