# vantrod: SRCP latency on the simulated line, contact fan-out to 100 INFO sessions, memory per session.
add_executable(vantrod_bench ${CMAKE_CURRENT_LIST_DIR}/vantrod_bench.cpp)
target_link_libraries(vantrod_bench PRIVATE vantrod_core vantrosim Threads::Threads)
add_dependencies(vantrod_bench vantrod)
