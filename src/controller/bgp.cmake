# --- vip_controller_bgp: the BGP controller and the peer information document -------------
# Included from this folder's CMakeLists.txt. The speaker and the host lookups are linked by
# generator expression, so the order in which their folders are read does not matter.
add_library(vip_controller_bgp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bgp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bgp_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability_any.cpp)
target_link_libraries(vip_controller_bgp PUBLIC vip_base vip_logging fmt::fmt
  $<TARGET_NAME_IF_EXISTS:vip_speaker> $<TARGET_NAME_IF_EXISTS:vip_controller_core>)
target_link_libraries(vip_main_deps INTERFACE vip_controller_bgp)
# --- end vip_controller_bgp ---------------------------------------------------------------
