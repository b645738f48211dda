# Whole-program and simulated-layout runs (need libvantro and the simulator).
if(TARGET vantro AND TARGET vantrosim)
  add_executable(stop_bench ${CMAKE_CURRENT_LIST_DIR}/stop_bench.cpp)
  target_link_libraries(stop_bench PRIVATE vantro vantrocontrol vantrosim Threads::Threads)
endif()
