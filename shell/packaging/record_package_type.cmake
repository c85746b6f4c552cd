# Run by CPack once the package's files are staged and before the package is made: records the
# package type in the staged program, in its ELF section .kw_package, where the program's
# install-kind detection reads it. A plain build has no such section.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(type deb)
else()
  message(FATAL_ERROR "no package type is known for the generator ${CPACK_GENERATOR}")
endif()
set(program "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${CPACK_KW_PROGRAM}")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "the staged program ${program} is missing")
endif()
set(note "${CPACK_TOPLEVEL_DIRECTORY}/package-type")
file(WRITE "${note}" "${type}")
execute_process(COMMAND "${CPACK_KW_OBJCOPY}" --add-section ".kw_package=${note}"
                        --set-section-flags .kw_package=noload,readonly "${program}"
                RESULT_VARIABLE recorded)
if(NOT recorded EQUAL 0)
  message(FATAL_ERROR "the package type could not be recorded in ${program}")
endif()
