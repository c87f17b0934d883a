# The namespace lab (lab.sh): built before and removed after the tests that
# need it, which then run inside its client namespace. The lab's name comes
# from the build folder, so labs of different builds never clash.
string(MD5 kelvaro_lab_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${kelvaro_lab_hash}" 0 8 KELVARO_LAB_ID)
set(KELVARO_LAB_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/lab.sh)

add_test(NAME lab_up COMMAND bash ${KELVARO_LAB_SCRIPT} up ${KELVARO_LAB_ID})
add_test(NAME lab_down COMMAND bash ${KELVARO_LAB_SCRIPT} down ${KELVARO_LAB_ID})
set_tests_properties(lab_up PROPERTIES FIXTURES_SETUP kelvaro_lab RESOURCE_LOCK kelvaro_lab)
set_tests_properties(lab_down PROPERTIES FIXTURES_CLEANUP kelvaro_lab RESOURCE_LOCK kelvaro_lab)

# Runs a command in the lab's client namespace, or here when there is no lab.
set(KELVARO_LAB_EXEC ${CMAKE_CURRENT_BINARY_DIR}/lab-exec.sh)
file(CONFIGURE OUTPUT ${KELVARO_LAB_EXEC}.in
  CONTENT "#!/bin/sh\nexec bash '${KELVARO_LAB_SCRIPT}' exec ${KELVARO_LAB_ID} \"$@\"\n")
file(COPY_FILE ${KELVARO_LAB_EXEC}.in ${KELVARO_LAB_EXEC} ONLY_IF_DIFFERENT)
file(CHMOD ${KELVARO_LAB_EXEC} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# kelvaro_add_lab_test(<area> LIBS <libs...> [PROPERTIES <ctest props...>])
# Like kelvaro_add_test, but every case runs in the lab, one at a time.
function(kelvaro_add_lab_test area)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  kelvaro_require_test_file(${CMAKE_CURRENT_SOURCE_DIR}/test_${area}.cpp)
  add_executable(test_${area} ${CMAKE_CURRENT_SOURCE_DIR}/test_${area}.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LabGates.cpp ${CMAKE_CURRENT_LIST_DIR}/LabGates.h)
  set_target_properties(test_${area} PROPERTIES AUTOMOC ON CROSSCOMPILING_EMULATOR ${KELVARO_LAB_EXEC})
  target_link_libraries(test_${area} PRIVATE kelvaro_test_main ${ARG_LIBS})
  kelvaro_test_labels(${area} lab labels)
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300
    FIXTURES_REQUIRED kelvaro_lab RESOURCE_LOCK kelvaro_lab ${labels} ${KELVARO_TEST_SANITIZER_ENV} ${ARG_PROPERTIES})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/runs.cmake)
kelvaro_add_lab_test(probe_engine LIBS kelvaro_engine)
# The agent program against the lab, with Debian's Prometheus scraping it.
kelvaro_add_lab_test(agent_lab LIBS kelvaro_options kelvaro_sysinfo)
add_dependencies(test_agent_lab kelvaro-agent)
target_compile_definitions(test_agent_lab PRIVATE KELVARO_AGENT="$<TARGET_FILE:kelvaro-agent>")
