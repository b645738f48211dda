# The MQTT bridge: a contact to a subscriber's message, bursts of 10,000 changes at QoS 1.
pkg_check_modules(MOSQUITTO_BENCH REQUIRED IMPORTED_TARGET libmosquitto)
add_executable(mqtt_bench ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp)
target_link_libraries(mqtt_bench PRIVATE vantrod_mqtt PkgConfig::MOSQUITTO_BENCH Threads::Threads)
