# corvane_module(<name> [DEPS <targets>...] [SOURCES <extra files>...])
#   A static library `corvane_<name>` from every .cpp of the calling directory.
#   DEPS are other modules (short names) or imported targets.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(corvane_${name} STATIC ${_srcs} ${M_SOURCES})
  target_link_libraries(corvane_${name} PUBLIC corvane_base_deps)
  foreach(d ${M_DEPS})
    if(TARGET ${d} OR d MATCHES "::")
      target_link_libraries(corvane_${name} PUBLIC ${d})
    else()
      target_link_libraries(corvane_${name} PUBLIC corvane_${d})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORVANE_MODULES corvane_${name})
endfunction()

function(_corvane_link_deps target)
  foreach(d ${ARGN})
    if(TARGET ${d} OR d MATCHES "::")
      target_link_libraries(${target} PRIVATE ${d})
    else()
      target_link_libraries(${target} PRIVATE corvane_${d})
    endif()
  endforeach()
endfunction()

# corvane_test(<name> DEPS <modules>...): one GoogleTest binary from every *_test.cpp of the
# calling directory, registered with ctest.
function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _srcs AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${_srcs} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock corvane_base_deps corvane_test_support)
  _corvane_link_deps(${name} ${T_DEPS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # gtest_discover_tests flattens a multi-variable ENVIRONMENT, so the build directory is
  # compiled in instead.
  target_compile_definitions(${name} PRIVATE CORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# corvane_bench(<name> DEPS <modules>...): a Google Benchmark binary from every .cpp here.
function(corvane_bench name)
  cmake_parse_arguments(B "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark_main corvane_base_deps)
  _corvane_link_deps(${name} ${B_DEPS})
endfunction()

# corvane_program(<name> SOURCES <files>...): one of the shipped programs; links the whole core.
function(corvane_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  if(CORVANE_USE_MIMALLOC)
    # Linked first so that its malloc/free/new win for the whole process.
    target_link_libraries(${name} PRIVATE mimalloc)
  endif()
  target_link_libraries(${name} PRIVATE corvane_core ${P_DEPS})
endfunction()

# corvane_fuzz(<name> SOURCES <files> DEPS <modules>): a libFuzzer target (CORVANE_FUZZ=ON only),
# registered as a ctest that fuzzes for 10 s (600 s with CORVANE_TEST_SIZE=long).
function(corvane_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE corvane_base_deps)
  _corvane_link_deps(${name} ${F_DEPS})
  add_test(NAME ${name}
    COMMAND sh -c "t=10; [ \"$CORVANE_TEST_SIZE\" = long ] && t=600; mkdir -p \"$0\" && exec \"$1\" -max_total_time=$t -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 \"$0\""
            ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
