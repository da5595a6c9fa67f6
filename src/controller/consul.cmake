# The Consul link (HTTP client, service discovery, health checks) and its poller.
add_library(vip_consul STATIC
  ${CMAKE_CURRENT_LIST_DIR}/consul.cpp
  ${CMAKE_CURRENT_LIST_DIR}/consul_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/consul_poller.cpp)
# NewApp and the exec-monitor gate live in the controller core library; the generator
# expression lets this file be included before or after that library is defined.
target_link_libraries(vip_consul PUBLIC vip_base vip_logging fmt::fmt nlohmann_json::nlohmann_json
  CURL::libcurl Threads::Threads $<TARGET_NAME_IF_EXISTS:vip_controller_core>)
target_link_libraries(vip_main_deps INTERFACE vip_consul)
# The name the monitor factory links by.
add_library(vip_controller_consul ALIAS vip_consul)
