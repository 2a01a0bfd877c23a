# The stand-in CUDA driver library, built as libcuda.so.1 in a folder of its
# own; the CUDA tests that use it name it through VELURA_CUDA_LIBRARY.
add_library(velura_cudastub SHARED ${CMAKE_CURRENT_LIST_DIR}/CudaStub.cpp)
target_include_directories(velura_cudastub PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(velura_cudastub PROPERTIES OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1 NO_SONAME ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cudastub)
foreach(t IN LISTS TEST_SOURCES)
  get_filename_component(name ${t} NAME_WE)
  if(name MATCHES "^test_gpgpu_cuda_" AND NOT name STREQUAL "test_gpgpu_cuda_absent")
    add_dependencies(${name} velura_cudastub)
    # The stored PTX files are read from the source folder.
    target_compile_definitions(${name} PRIVATE
      VELURA_CUDA_STUB="${CMAKE_CURRENT_BINARY_DIR}/cudastub/libcuda.so.1"
      VELURA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endforeach()
# The domain-transform block kernels also run on the host in their test,
# over the toolkit's half-float header (only where nvcc is installed).
if(VELURA_NVCC AND TARGET test_dt_cuda)
  get_filename_component(VELURA_CUDA_BIN ${VELURA_NVCC} DIRECTORY)
  target_include_directories(test_dt_cuda SYSTEM PRIVATE ${VELURA_CUDA_BIN}/../include)
  target_compile_definitions(test_dt_cuda PRIVATE VELURA_CUDA_ON_HOST=1
    VELURA_CUDA_STUB="${CMAKE_CURRENT_BINARY_DIR}/cudastub/libcuda.so.1")
  add_dependencies(test_dt_cuda velura_cudastub)
endif()
# The stored PTX matches the programs' sources, includes and options. Only a
# machine with nvcc could make it anew, so only there is a stale file a
# failure; elsewhere the test says why it does not run.
if(VELURA_NVCC)
  add_test(NAME stored_ptx_current COMMAND ${CMAKE_SOURCE_DIR}/scripts/regen-ptx.sh --check)
else()
  add_test(NAME stored_ptx_current COMMAND sh -c
    "echo 'nvcc not found: the stored PTX is not checked against its sources (scripts/regen-ptx.sh --check)'; exit 77")
  set_tests_properties(stored_ptx_current PROPERTIES SKIP_RETURN_CODE 77)
endif()
# The script itself, over a tree of its own with a stand-in compiler: it
# needs no toolkit and runs everywhere.
add_test(NAME regen_ptx_script COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../ptx/regen-ptx-test.sh
  ${CMAKE_SOURCE_DIR}/scripts/regen-ptx.sh)
