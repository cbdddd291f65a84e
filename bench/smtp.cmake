if(TARGET smtp)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  # The sink and the child-process helpers the SMTP benchmarks share.
  add_library(benchsmtp STATIC ${CMAKE_CURRENT_LIST_DIR}/SmtpSink.cpp ${CMAKE_CURRENT_LIST_DIR}/BenchRun.cpp)
  target_link_libraries(benchsmtp PUBLIC OpenSSL::SSL Threads::Threads)
  add_executable(bench_smtp ${CMAKE_CURRENT_LIST_DIR}/BenchSmtp.cpp)
  target_link_libraries(bench_smtp PRIVATE smtp benchsmtp Qt6::Core)
endif()
