# kor_link_occt(TARGET lib...)
# Links OCCT toolkits (Debian libocct-*-dev) into a test or benchmark
# program that uses them as a peer, and defines KOR_HAVE_OCCT=1 there. The
# libraries are found by name: Debian's CMake package also wants TBB's
# development files. Without them the target builds without the peer.
function(kor_link_occt target)
  find_path(KOR_OCCT_INCLUDE Standard.hxx PATH_SUFFIXES opencascade)
  set(libs)
  foreach(lib ${ARGN})
    find_library(KOR_OCCT_${lib} ${lib})
    if(NOT KOR_OCCT_${lib} OR NOT KOR_OCCT_INCLUDE)
      message(STATUS "${target}: OCCT ${lib} not found; built without the OCCT peer")
      return()
    endif()
    list(APPEND libs ${KOR_OCCT_${lib}})
  endforeach()
  target_include_directories(${target} SYSTEM PRIVATE ${KOR_OCCT_INCLUDE})
  target_link_libraries(${target} PRIVATE ${libs})
  target_compile_definitions(${target} PRIVATE KOR_HAVE_OCCT=1)
endfunction()
