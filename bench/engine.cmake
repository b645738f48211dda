# In-process cost of the control engine (Google Benchmark).
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
# The dispatch benchmark drives the engine's dispatcher class directly.
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/vantrocontrol
  ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(engine_bench PRIVATE vantro::control vantro::platform vantro::device
  benchmark::benchmark Threads::Threads)
