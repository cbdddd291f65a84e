add_executable(bench_ini ${CMAKE_CURRENT_LIST_DIR}/IniBench.cpp)
target_link_libraries(bench_ini PRIVATE rtl benchmark::benchmark)
