# --- vip_monitor: registry, run loops, cleanup timers (no speaker) --------------------------
add_library(vip_monitor STATIC
  ${CMAKE_CURRENT_LIST_DIR}/monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configured_apps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_worker.cpp)
target_link_libraries(vip_monitor PUBLIC vip_base vip_logging fmt::fmt Threads::Threads
  vip_controller_core)
target_link_libraries(vip_main_deps INTERFACE vip_monitor)

# --- vip_monitor_factory: NewMonitor over the real controller, probes and Consul link -------
add_library(vip_monitor_factory STATIC ${CMAKE_CURRENT_LIST_DIR}/monitor_factory.cpp)
target_link_libraries(vip_monitor_factory PUBLIC vip_monitor
  $<TARGET_NAME_IF_EXISTS:vip_controller_bgp>
  $<TARGET_NAME_IF_EXISTS:vip_controller_consul>
  vip_controller_core)
target_link_libraries(vip_main_deps INTERFACE vip_monitor_factory)
# --- end vip_monitor ------------------------------------------------------------------------
