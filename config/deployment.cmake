# Build-time values of the deployment, shared by the engine and the shell: one place to change
# them, one generated header (mail_core/deployment.hpp in the build tree) to read them.
set(KW_WEB_HOST "kestrelwing.com" CACHE STRING "The maker's web host (serves the service's template images)")
set(KW_API_BASE_DEFAULT "https://api.kestrelwing.com/v1" CACHE STRING "The mailbox service used unless KW_API_BASE names another")

if(NOT KW_WEB_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "KW_WEB_HOST must be a lower-case host name, got '${KW_WEB_HOST}'")
endif()
string(REPLACE "." "\\\\." KW_WEB_HOST_RE "${KW_WEB_HOST}")

set(KW_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in ${KW_GENERATED_DIR}/mail_core/deployment.hpp @ONLY)
# The generated header's include root, for the targets that read it.
add_library(kw_deployment INTERFACE)
target_include_directories(kw_deployment INTERFACE ${KW_GENERATED_DIR})
