# The engine on the simulated line, in real time (a whole-program run, not Google Benchmark).
add_executable(sim_line_bench ${CMAKE_CURRENT_LIST_DIR}/sim_line_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/sim_trace.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/command_decoder.cpp)
target_include_directories(sim_line_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(sim_line_bench PRIVATE vantrocontrol vantrosim vantro::device Threads::Threads)

# The engine on the tty device over a pseudo-terminal (whole-program run).
add_executable(tty_line_bench ${CMAKE_CURRENT_LIST_DIR}/tty_line_bench.cpp)
target_link_libraries(tty_line_bench PRIVATE vantro::control vantro_test_support vantro::device
  Threads::Threads)
