# Build-time values of the deployment, shared by the engine and the shell: one place to change
# them, one generated header (mail_core/deployment.hpp in the build tree) to read them.
set(KW_WEB_HOST "kestrelwing.com" CACHE STRING "The maker's web host (serves the service's template images)")
set(KW_API_BASE_DEFAULT "https://api.kestrelwing.com/v1" CACHE STRING "The mailbox service used unless KW_API_BASE names another")
# Where the releases are published: the desktop manifests under <base>/<channel>/latest.json,
# the mobile feeds under <base>/mobile/<channel>/latest.json.
set(KW_DOWNLOADS_BASE "https://downloads.kestrelwing.com/downloads/mail" CACHE STRING "The maker's downloads base")
# The release key: base64 of the text of the minisign public key that signs the desktop packages
# (152 characters). Empty in a development build, so every offered update is refused.
set(KW_RELEASE_PUBKEY "" CACHE STRING "base64 of the minisign public key of the releases")

if(NOT KW_WEB_HOST MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "KW_WEB_HOST must be a lower-case host name, got '${KW_WEB_HOST}'")
endif()
string(REPLACE "." "\\\\." KW_WEB_HOST_RE "${KW_WEB_HOST}")
if(NOT KW_DOWNLOADS_BASE MATCHES "^https://[a-z0-9]([a-z0-9.-]*[a-z0-9])?(/[A-Za-z0-9._~-]+)*$")
  message(FATAL_ERROR "KW_DOWNLOADS_BASE must be an https address without a trailing /, got '${KW_DOWNLOADS_BASE}'")
endif()
string(LENGTH "${KW_RELEASE_PUBKEY}" KW_RELEASE_PUBKEY_LENGTH)
if(NOT KW_RELEASE_PUBKEY STREQUAL "" AND (NOT KW_RELEASE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$"
                                         OR NOT KW_RELEASE_PUBKEY_LENGTH EQUAL 152))
  message(FATAL_ERROR "KW_RELEASE_PUBKEY must be empty or 152 characters of base64, got '${KW_RELEASE_PUBKEY}'")
endif()

set(KW_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in ${KW_GENERATED_DIR}/mail_core/deployment.hpp @ONLY)
# The generated header's include root, for the targets that read it.
add_library(kw_deployment INTERFACE)
target_include_directories(kw_deployment INTERFACE ${KW_GENERATED_DIR})
