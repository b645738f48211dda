# Whole-program and simulated-layout runs.
add_executable(stop_bench ${CMAKE_CURRENT_LIST_DIR}/stop_bench.cpp)
target_link_libraries(stop_bench PRIVATE vantro::api vantro::control vantro::sim Threads::Threads)
add_executable(pump_bench ${CMAKE_CURRENT_LIST_DIR}/pump_bench.cpp)
target_link_libraries(pump_bench PRIVATE vantro::control vantro::platform vantro::sim vantro::device
  Threads::Threads)
add_executable(sensor_bench ${CMAKE_CURRENT_LIST_DIR}/sensor_bench.cpp)
target_link_libraries(sensor_bench PRIVATE vantro::api vantro::sim Threads::Threads)
