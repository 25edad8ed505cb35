# check_install.cmake: installs the build tree into a fresh prefix and moves
# it, then checks the installed files and builds and runs a C host against
# them twice: through find_package(ej) and through pkg-config. Run with
# cmake -P; the variables come from tests/install/CMakeLists.txt.
cmake_minimum_required(VERSION 3.22)

# Nothing from the caller's environment may point the host at the build tree.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{CMAKE_PREFIX_PATH})

execute_process(COMMAND mktemp -d /tmp/ej-install-XXXXXX OUTPUT_VARIABLE TMP OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR TMP STREQUAL "")
  message(FATAL_ERROR "mktemp failed")
endif()
set(PREFIX ${TMP}/prefix)
set(LIB ${PREFIX}/${LIBDIR})
set(EXPECTED_OUTPUT "status 0 connect -1 error empty config\n")
separate_arguments(HOST_FLAG_LIST UNIX_COMMAND "${HOST_FLAGS}")

function(fail text)
  file(REMOVE_RECURSE ${TMP})
  message(FATAL_ERROR "${text}")
endfunction()

# Runs the command; fails with its output unless it exits 0. Its standard
# output is left in RUN_OUT, both streams together in RUN_ALL.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}):\n${out}${err}")
  endif()
  set(RUN_OUT "${out}" PARENT_SCOPE)
  set(RUN_ALL "${out}${err}" PARENT_SCOPE)
endfunction()

# Installed into one prefix and then moved, so every check below also shows
# the installed files find their prefix from where they are.
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${TMP}/staging)
file(RENAME ${TMP}/staging ${PREFIX})

# The library: real file, soname link, development link, and its soname.
set(REAL libej.so.${VERSION})
set(SONAME libej.so.${SOVERSION})
foreach(pair "libej.so:${SONAME}" "${SONAME}:${REAL}")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${LIB}/${link})
    fail("${LIB}/${link} is not a symbolic link")
  endif()
  file(READ_SYMLINK ${LIB}/${link} got)
  if(NOT got STREQUAL target)
    fail("${link} points to ${got}, not ${target}")
  endif()
endforeach()
if(IS_SYMLINK ${LIB}/${REAL} OR NOT EXISTS ${LIB}/${REAL})
  fail("${LIB}/${REAL} is not a regular file")
endif()
run("readelf" ${READELF} -d ${LIB}/${REAL})
if(NOT RUN_OUT MATCHES "Library soname: \\[${SONAME}\\]")
  fail("soname of ${REAL} is not ${SONAME}:\n${RUN_OUT}")
endif()
if(RUN_OUT MATCHES "R(UN)?PATH")
  fail("the installed library carries a run path:\n${RUN_OUT}")
endif()

# Only the library, its MIME reader module and its header: no static
# archive, no other file. The library itself needs neither GMime nor
# libxml2; the module does.
file(GLOB lib_files RELATIVE ${LIB} ${LIB}/*)
list(REMOVE_ITEM lib_files cmake pkgconfig ej)
list(SORT lib_files)
if(NOT lib_files STREQUAL "libej.so;${SONAME};${REAL}")
  fail("unexpected files in ${LIB}: ${lib_files}")
endif()
file(GLOB module_files RELATIVE ${LIB}/ej ${LIB}/ej/*)
if(NOT module_files STREQUAL "libej-mime.so")
  fail("unexpected files in ${LIB}/ej: ${module_files}")
endif()
run("readelf" ${READELF} -d ${LIB}/ej/libej-mime.so)
if(NOT RUN_OUT MATCHES "libgmime" OR RUN_OUT MATCHES "R(UN)?PATH")
  fail("the installed MIME module does not need GMime or carries a run path:\n${RUN_OUT}")
endif()
run("readelf" ${READELF} -d ${LIB}/${REAL})
if(RUN_OUT MATCHES "libgmime|libxml2|libglib")
  fail("${REAL} needs the MIME reader's libraries itself:\n${RUN_OUT}")
endif()
file(GLOB include_files RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/*)
if(NOT include_files STREQUAL "ej.h")
  fail("unexpected files in ${PREFIX}/${INCLUDEDIR}: ${include_files}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${PREFIX}/${INCLUDEDIR}/ej.h ${SOURCE_DIR}/include/ej.h
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("the installed ej.h differs from include/ej.h")
endif()

# The package files: relocatable, and free of the build's internal targets.
foreach(f cmake/ej/ejConfig.cmake cmake/ej/ejConfigVersion.cmake cmake/ej/ejTargets.cmake pkgconfig/ej.pc)
  if(NOT EXISTS ${LIB}/${f})
    fail("${LIB}/${f} was not installed")
  endif()
endforeach()
file(GLOB package_files ${LIB}/cmake/ej/*.cmake ${LIB}/pkgconfig/ej.pc)
foreach(f ${package_files})
  file(READ ${f} text)
  foreach(word "${BUILD_DIR}" "${SOURCE_DIR}" "${TMP}" ej::mbedtls ej::yyjson ej::crypto ej_dep_ ej_internal ej_usage Threads::)
    string(FIND "${text}" "${word}" at)
    if(NOT at EQUAL -1)
      fail("${f} names ${word}")
    endif()
  endforeach()
endforeach()

# (a) A CMake host: find_package(ej) from the prefix, link ej::ej. The
# imported location gives the host a run path to the prefix.
run("host configure" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${TMP}/host-cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
string(FIND "${RUN_OUT}" "ej ${VERSION} from ${LIB}/cmake/ej" at)
if(at EQUAL -1)
  fail("the host did not find ej ${VERSION} in ${LIB}/cmake/ej:\n${RUN_OUT}")
endif()
run("host build" ${CMAKE_COMMAND} --build ${TMP}/host-cmake)
run("CMake host" ${TMP}/host-cmake/host)
if(NOT RUN_OUT STREQUAL EXPECTED_OUTPUT)
  fail("CMake host printed:\n${RUN_OUT}")
endif()
find_program(LDD ldd)
if(LDD)
  run("ldd" ${LDD} ${TMP}/host-cmake/host)
  string(FIND "${RUN_OUT}" "${SONAME} => ${LIB}/${SONAME}" at)
  if(at EQUAL -1)
    fail("the CMake host does not load the installed library:\n${RUN_OUT}")
  endif()
endif()

# (b) The same host through pkg-config, run with the library path set.
set(ENV{PKG_CONFIG_PATH} ${LIB}/pkgconfig)
run("pkg-config --modversion" ${PKG_CONFIG} --modversion ej)
if(NOT RUN_OUT STREQUAL "${VERSION}\n")
  fail("pkg-config reports version ${RUN_OUT}")
endif()
run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir ej)
string(STRIP "${RUN_OUT}" pc_libdir)
file(REAL_PATH "${pc_libdir}" pc_libdir)
file(REAL_PATH "${LIB}" real_lib)
if(NOT pc_libdir STREQUAL real_lib)
  fail("ej.pc's libdir is ${pc_libdir}, not ${real_lib}")
endif()
run("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs ej)
separate_arguments(pc_flags UNIX_COMMAND "${RUN_OUT}")
run("cc with pkg-config" ${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${HOST_FLAG_LIST}
    ${HOST_DIR}/host.c ${pc_flags} -o ${TMP}/host-pc)
set(ENV{LD_LIBRARY_PATH} ${LIB})
run("pkg-config host" ${TMP}/host-pc)
if(NOT RUN_OUT STREQUAL EXPECTED_OUTPUT)
  fail("pkg-config host printed:\n${RUN_OUT}")
endif()

# (c) The command-line program, when this build installs it.
if(EXISTS ${PREFIX}/${BINDIR}/ej)
  run("ej --version" ${PREFIX}/${BINDIR}/ej --version)
  if(RUN_ALL STREQUAL "")
    fail("ej --version printed nothing")
  endif()
endif()

file(REMOVE_RECURSE ${TMP})
