# arbitrix_add_test(NAME <binary> LABEL <target label> SOURCES <files...> LIBS <libs...>)
# One GoogleTest binary per target, registered with CTest and labelled by the target it tests, so that
# `ctest -L game` runs the game tests only. Tests run in their binary's folder with ARBITRIX_DATA_DIR set.
function(arbitrix_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE ARBITRIX_DATA_DIR="${ARBITRIX_DATA_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "ARBITRIX_DATA_DIR=${ARBITRIX_DATA_DIR}"
               ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:offscreen")
endfunction()
