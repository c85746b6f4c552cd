# cmake -DIN=<application.json as configured> -DHASH=<file holding 'sha256-…'> -DOUT=<file> -P frame_hash.cmake
# Writes the configuration with the message body frame's script hash right after 'self' in the page
# policy's script-src. The hash comes from the front-end build; a missing or malformed one stops
# the build rather than shipping a policy that refuses the frame's script.
file(READ "${HASH}" hash)
string(STRIP "${hash}" hash)
if(NOT hash MATCHES "^'sha256-[A-Za-z0-9+/]+=*'$")
  message(FATAL_ERROR "frame script hash in ${HASH} is malformed: '${hash}'")
endif()
file(READ "${IN}" config)
string(JSON sources GET "${config}" security csp script-src)
if(NOT sources MATCHES "^'self'( |$)")
  message(FATAL_ERROR "script-src of ${IN} does not start with 'self': '${sources}'")
endif()
string(REGEX REPLACE "^'self'" "'self' ${hash}" sources "${sources}")
string(JSON config SET "${config}" security csp script-src "\"${sources}\"")
file(WRITE "${OUT}.tmp" "${config}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
