# Whole-program and simulated-layout runs (need libvantro and the simulator).
if(TARGET vantro AND TARGET vantrosim)
  add_executable(stop_bench ${CMAKE_CURRENT_LIST_DIR}/stop_bench.cpp)
  target_link_libraries(stop_bench PRIVATE vantro vantrocontrol vantrosim Threads::Threads)
endif()
if(TARGET vantrosim)
  add_executable(pump_bench ${CMAKE_CURRENT_LIST_DIR}/pump_bench.cpp)
  target_link_libraries(pump_bench PRIVATE vantrocontrol vantroplatform vantrosim Threads::Threads)
endif()
