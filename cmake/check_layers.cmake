# Run as a script: cmake -DROOT=<source dir> -DLAYERS="pool|kit|..." -DSTAMP=<file> -P check_layers.cmake
#
# LAYERS is the build order, lowest first. A file in folder F may include
# "G/..." only when G is F or comes before F; any other include of a layer
# folder is printed with its file and line, and the script fails.
string(REPLACE "|" ";" layers "${LAYERS}")
set(failures "")
set(rank 0)
foreach(dir ${layers})
  set(rank_${dir} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()
foreach(dir ${layers})
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.cl)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
      if(DEFINED rank_${target} AND rank_${target} GREATER rank_${dir})
        file(RELATIVE_PATH rel ${ROOT} ${f})
        string(APPEND failures "  ${rel}: ${line}  (${dir} comes before ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "A library includes a header of a library above it in the build order:\n${failures}")
endif()
file(WRITE ${STAMP} "ok\n")
