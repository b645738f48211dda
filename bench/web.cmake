# The web panel: contact fan-out to 50 pages, GET /api/state from 8 clients.
add_executable(web_bench ${CMAKE_CURRENT_LIST_DIR}/web_bench.cpp)
target_link_libraries(web_bench PRIVATE vantrod_web vantrosim Threads::Threads)
