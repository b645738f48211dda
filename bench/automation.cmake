# Automations: a contact to the script's command on the line; ten idle automations' CPU.
add_executable(automation_bench ${CMAKE_CURRENT_LIST_DIR}/automation_bench.cpp)
target_link_libraries(automation_bench PRIVATE vantrod_core vantrosim Threads::Threads)
