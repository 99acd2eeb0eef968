# Build conventions shared by every folder.
#
# Exact geometric filters and the single-precision kernels rely on the
# rounding order written in the source: never contract a*b+c into an FMA
# and never use fast-math. No straight-line vectorizing either: GCC 12's
# vectorizer drops the float rounding of a pair of coordinates computed in
# doubles, stored as floats and widened back (a node's candidate position:
# the guards tested a point other than the one written, and edits of code
# that never ran moved which moves it hit); tests/pool/float_round_trip_test.cpp.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math -fno-tree-slp-vectorize)
if(KOR_WERROR)
  add_compile_options(-Werror)
endif()
# CI builds every file twice and steps through none of them: line tables
# (-g1, after the build type's -g) keep file:line in sanitizer reports and
# save a fifth of each compile.
option(KOR_LINE_TABLES_ONLY "Debug information: line tables only (-g1)" OFF)
if(KOR_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()
# The sanitizer build runs every test once more, under ASan + UBSan, at -O1
# (whatever the build type) to keep that pass short; the frame pointer keeps
# the reports' stacks whole. GCC's
# -Wmaybe-uninitialized misfires on the instrumented code at -O1 (inside
# libstdc++); the plain build keeps the warning.
if(KOR_SANITIZE)
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KOR_CHECKED=1)
  # Position-dependent code (the compiler's default is PIE, and the libraries
  # are PIC): no GOT load before each instrumented global access, and calls
  # within a library that may be inlined, since nothing can interpose them.
  # Shared libraries (the tests' stand-ins) stay PIC.
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_compile_options($<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-fno-pie>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(KOR_CHECKED=1)
endif()

# kor_peer_library(NAME SOURCES file... [DEPS lib...] [PRIVATE_DEPS lib...])
# The test sources of a folder that only run a peer (CGAL meshing, exact
# checks of our output) and hold no test of their own, as one static
# library. They check no line of ours, so the sanitizer build does not
# instrument them: UBSan triples the compile time of CGAL's templates, and
# the peer then runs at its normal speed inside the instrumented tests.
# Given KOR_PEER_BUILD (the plain build's folder), the sanitizer build links
# the plain build's copy, brought up to date there first, and compiles
# nothing; without it, it compiles them itself. Both builds use the same
# compiler and the same flags that fix the ABI; what differs (KOR_CHECKED,
# NDEBUG, -O level) changes no record that crosses a peer's header.
set(KOR_PEER_BUILD "" CACHE PATH "Plain build whose peer libraries the sanitizer build links")
# Those updates run one at a time: two builds must not run in one folder at once.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kor_peer_build=1)
function(kor_peer_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(DIRECTORY APPEND PROPERTY KOR_PEER_SOURCES ${ARG_SOURCES})
  if(KOR_SANITIZE AND KOR_PEER_BUILD)
    kor_plain_peer(${name} "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}")
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(KOR_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# The plain build's copy of a peer library, at the same place under
# KOR_PEER_BUILD as the library would have under this build.
function(kor_plain_peer name deps private_deps)
  file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set(archive ${CMAKE_STATIC_LIBRARY_PREFIX}${name}${CMAKE_STATIC_LIBRARY_SUFFIX})
  set(built ${KOR_PEER_BUILD}/${folder}/${archive})
  if(NOT EXISTS ${KOR_PEER_BUILD}/CMakeCache.txt)
    message(FATAL_ERROR "KOR_PEER_BUILD=${KOR_PEER_BUILD}: not a configured build folder")
  endif()
  add_custom_target(${name}_plain
    COMMAND ${CMAKE_COMMAND} --build ${KOR_PEER_BUILD} --target ${name}
    BYPRODUCTS ${built}
    COMMENT "Bringing ${archive} up to date in ${KOR_PEER_BUILD}"
    JOB_POOL kor_peer_build
    VERBATIM)
  set(private)
  foreach(dep ${private_deps})
    list(APPEND private $<LINK_ONLY:${dep}>)
  endforeach()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${built} ${deps} ${private})
  add_dependencies(${name} ${name}_plain)
endfunction()

# The test programs and the libraries compile as unity builds:
# KOR_UNITY_BATCH files of a folder in one translation unit, so that the
# standard library, CGAL, the JSON library and the shared headers are parsed
# once per batch rather than once per file.
set(KOR_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit (0: the whole folder)")

# kor_unity_library(TARGET source...)
# A library as a unity build (KOR_UNITY_LIBS=OFF compiles its files one by
# one). Files of one library that can share a translation unit must not
# add the same name at namespace scope (a static or anonymous-namespace
# helper, a constant, a type, an alias) nor leave a macro defined: the
# check_unity_names step fails the build when they do (see
# kor_check_unity_names). The files in KOR_UNITY_LIB_ALONE compile on their
# own.
option(KOR_UNITY_LIBS "Compile the libraries as unity builds" ON)
# Sources (from the top folder) that compile on their own, each with why.
set(KOR_UNITY_LIB_ALONE
  # builds part of itself for another instruction set (target pragmas): no
  # other file's inline functions may be pulled into that region
  particles/detail/move_pass.cpp
)
# The readers the fuzz program steers (tests/fuzz): it compiles them itself,
# instrumented, and links the rest from the plain build's archives. Each must
# be an archive member of its own there, or the linker would pull in the
# plain copy beside the instrumented one with some other function of its
# batch.
set(KOR_FUZZ_STEERED
  codec/inflate_framed.cpp codec/detail/inflate_decoder.cpp codec/detail/stream_head.cpp
  volume/nifti_io.cpp volume/jnifti_io.cpp volume/detail/lean_dom.cpp volume/detail/nifti_header.cpp
  volume/tpm_nifti.cpp volume/tpm_jnifti.cpp
  meshio/kor_meshio.cpp meshio/detail/jmesh_reader.cpp meshio/detail/plain_readers.cpp meshio/detail/payload.cpp
  shapes/kor_shape_parser.cpp shapes/kor_shape_json_sniff.cpp
  step/detail/step_parser.cpp step/detail/step_model.cpp)
option(KOR_FUZZ "Build the libFuzzer targets with clang (when it has libFuzzer)" ON)
if(KOR_FUZZ AND NOT KOR_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND KOR_UNITY_LIB_ALONE ${KOR_FUZZ_STEERED})
endif()
set(KOR_UNITY_MANIFEST ${CMAKE_BINARY_DIR}/unity-libraries.txt)
file(WRITE ${KOR_UNITY_MANIFEST} "")
function(kor_unity_library target)
  if(NOT KOR_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KOR_UNITY_BATCH})
  set(shared)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST KOR_UNITY_LIB_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      list(APPEND shared ${src})
    endif()
  endforeach()
  list(LENGTH shared count)
  if(count GREATER 1)
    string(REPLACE ";" "|" shared "${shared}")
    file(APPEND ${KOR_UNITY_MANIFEST} "${target}|${shared}\n")
  endif()
endfunction()

# kor_library(NAME [DEPS lib...] [PRIVATE_DEPS lib...])
# One library per folder, from every .cpp file at the folder top and in
# detail/. A folder without sources yet is an interface library.
function(kor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    kor_unity_library(${name} ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# The test programs compile as unity builds too (GoogleTest parsed once per
# batch). Every file of a test folder must compile beside every other one of
# that folder: no two may define the same name at file scope (anonymous
# namespaces and statics included). KOR_UNITY_TESTS=OFF compiles the files
# one by one (a quicker rebuild after editing one test file).
option(KOR_UNITY_TESTS "Compile the test programs as unity builds" ON)
function(kor_unity target)
  if(KOR_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KOR_UNITY_BATCH})
  endif()
endfunction()

# kor_test(FOLDER [DEPS lib...] [LABELS label...] [ENV VAR=VALUE...] [SLOW filter]
#          [SLOW_TIMEOUT seconds])
# One GoogleTest program per tests/<folder>/ from every .cpp there. SLOW
# names (as a GoogleTest filter) the tests of the program that take the
# label slow beside the folder's: the larger inputs of a check whose small
# ones run in every pass, built into the same program; SLOW_TIMEOUT is their
# limit each (default 1800 s).
function(kor_test folder)
  cmake_parse_arguments(ARG "" "SLOW;SLOW_TIMEOUT" "DEPS;LABELS;ENV" ${ARGN})
  if(NOT ARG_SLOW_TIMEOUT)
    set(ARG_SLOW_TIMEOUT 1800)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # The folder's peer library holds its peer sources (kor_peer_library).
  get_property(peers DIRECTORY PROPERTY KOR_PEER_SOURCES)
  if(peers)
    list(REMOVE_ITEM sources ${peers})
  endif()
  if(NOT sources)
    return()
  endif()
  set(exe test_${folder})
  add_executable(${exe} ${sources})
  kor_unity(${exe})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} kor_test_support GTest::gtest_main GTest::gmock)
  # GoogleTest's assertion macros hide an if/else; a plain `if (c) EXPECT_..`
  # is fine and should not fail a warnings-as-errors build.
  target_compile_options(${exe} PRIVATE -Wno-dangling-else)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Labels go on the folder: a list value does not survive the generated
  # per-test properties.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  set(props TIMEOUT 1800)
  # The long whole-atlas runs (label slow, run once, in the plain pass):
  # ctest starts them first, so none is left alone on one core at the end,
  # and each takes two of ctest's -j slots for its two threads.
  if("slow" IN_LIST ARG_LABELS)
    set(props TIMEOUT 1800 COST 10000 PROCESSORS 2)
    list(APPEND ARG_ENV KOR_THREADS=2)
  endif()
  # The variables reach each test through `cmake -E env` in front of the
  # program: gtest_discover_tests splits a list-valued ENVIRONMENT property
  # into separate property arguments, so only one entry would survive there.
  if(ARG_ENV)
    set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${ARG_ENV})
  endif()
  if(ARG_SLOW)
    gtest_discover_tests(${exe}
      TEST_PREFIX "${folder}."
      TEST_FILTER "-${ARG_SLOW}"
      PROPERTIES ${props}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${exe}
      TEST_PREFIX "${folder}."
      TEST_FILTER "${ARG_SLOW}"
      PROPERTIES TIMEOUT ${ARG_SLOW_TIMEOUT} COST 10000 LABELS slow
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${exe}
      TEST_PREFIX "${folder}."
      PROPERTIES ${props}
      DISCOVERY_TIMEOUT 60)
  endif()
  kor_test_costs(${folder})
endfunction()

# kor_test_costs(FOLDER)
# ctest starts the costliest tests first, by the times of its last run in
# this build folder; a fresh clone has none, and a long test started last
# leaves the other cores idle at the end. tests/test_costs.txt (measured
# seconds per test, scripts/test_costs.py) gives the folder's tests their
# COST in the meantime. The tests exist only once their program has listed
# them, so the costs go in a file that ctest includes after that list.
function(kor_test_costs folder)
  get_property(table GLOBAL PROPERTY KOR_TEST_COSTS)
  string(REGEX MATCHALL "(^|\n)${folder}\\.[^\n]*" lines "${table}")
  set(script "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(REGEX REPLACE "^(.*) ([0-9.]+)$" "set_tests_properties([==[\\1]==] PROPERTIES COST \\2)\n"
           line "${line}")
    string(APPEND script "${line}")
  endforeach()
  set(costs ${CMAKE_CURRENT_BINARY_DIR}/test_costs.cmake)
  file(CONFIGURE OUTPUT ${costs} CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs})
endfunction()

# kor_check_layers(folder...)
# Fails the build when a file of one folder includes a header of a folder
# that comes after it in the given build order (see check_layers.cmake).
function(kor_check_layers)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.cl)
    list(APPEND sources ${found})
  endforeach()
  string(REPLACE ";" "|" layers "${ARGN}")
  set(stamp ${CMAKE_BINARY_DIR}/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} "-DLAYERS=${layers}" -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that every library includes only the libraries below it"
    VERBATIM)
  add_custom_target(check_layers ALL DEPENDS ${stamp})
endfunction()

# kor_check_unity_names()
# Fails the build when two files of one library that may share a unity
# translation unit define the same internal name, or a file leaves a macro
# defined (scripts/check_unity_names.py): such a pair can compile and still
# call the other file's helper through an overload.
function(kor_check_unity_names)
  if(NOT KOR_UNITY_LIBS)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(STRINGS ${KOR_UNITY_MANIFEST} lines)
  set(sources)
  foreach(line ${lines})
    string(REPLACE "|" ";" fields "${line}")
    list(POP_FRONT fields)
    list(APPEND sources ${fields})
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/scripts/check_unity_names.py)
  set(stamp ${CMAKE_BINARY_DIR}/unity-names.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} ${KOR_UNITY_MANIFEST} ${stamp}
    DEPENDS ${sources} ${script} ${KOR_UNITY_MANIFEST}
    COMMENT "Checking that the files of each unity library share no internal name"
    VERBATIM)
  add_custom_target(check_unity_names ALL DEPENDS ${stamp})
endfunction()
