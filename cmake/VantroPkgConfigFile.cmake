# Run by the install step: writes a pkg-config file for the prefix being installed to. Where the
# libraries go into a folder the dynamic linker does not search by itself, Libs carries a run
# path to it as well, so that a client built with `pkg-config --libs` runs as it is.
# Set by the caller: VANTRO_PC_TEMPLATE, VANTRO_PC_FILE, VANTRO_PC_LIBDIR (CMAKE_INSTALL_LIBDIR)
# and VANTRO_PC_SYSTEM_LIBDIRS.
set(VANTRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${VANTRO_PC_TEMPLATE}" "${VANTRO_PC_FILE}" @ONLY)
set(libdir "${VANTRO_PC_LIBDIR}")
if(NOT IS_ABSOLUTE "${libdir}")
  set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
endif()
list(FIND VANTRO_PC_SYSTEM_LIBDIRS "${libdir}" system)
if(system EQUAL -1)
  file(READ "${VANTRO_PC_FILE}" text)
  string(REGEX REPLACE "\nLibs: -L\\$\\{libdir\\}" "\nLibs: -L\${libdir} -Wl,-rpath,\${libdir}"
         text "${text}")
  file(WRITE "${VANTRO_PC_FILE}" "${text}")
endif()
