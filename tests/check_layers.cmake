# The folders stand on each other in one order: host/, base/, gpgpu/, ip/,
# then skin/ and ui/, then app/ and ps/. A folder includes only from itself
# and the folders below it; this check fails on the first include that
# reaches up. Run as: cmake -DSRC=<source tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.20)
set(below_host "host")
set(below_base "host;base")
set(below_gpgpu "host;base;gpgpu")
set(below_ip "host;base;gpgpu;ip")
set(failures "")
foreach(folder host base gpgpu ip)
  file(GLOB_RECURSE sources ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp ${SRC}/${folder}/*.inl
       ${SRC}/${folder}/*.cu ${SRC}/${folder}/*.cuh ${SRC}/${folder}/*.cl ${SRC}/${folder}/*.clh)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST below_${folder})
        file(RELATIVE_PATH name ${SRC} ${source})
        list(APPEND failures "${name}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Includes that reach a folder above their own:\n${text}")
endif()
message(STATUS "every include of host/, base/, gpgpu/ and ip/ stays at or below its folder")
