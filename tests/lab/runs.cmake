# The ping, trace-route and monitor runs against the lab (lab.cmake's
# kelvaro_add_lab_test), with the helpers they share.
foreach(area probe_runs probe_ipv6 monitor)
  kelvaro_add_lab_test(${area} LIBS kelvaro_windows kelvaro_test_smtp)
  target_sources(test_${area} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.cpp ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.h)
endforeach()
# The program itself, started by the privilege test.
target_compile_definitions(test_probe_runs PRIVATE KELVARO_PROGRAM="$<TARGET_FILE:kelvaro>")
add_dependencies(test_probe_runs kelvaro)
# The graphs' history and export, with the program's history owner.
kelvaro_add_lab_test(probe_history LIBS kelvaro_app kelvaro_test_smtp)
target_sources(test_probe_history PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.cpp ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.h)
# The path run and its figures through the lab.
kelvaro_add_lab_test(path_lab LIBS kelvaro_windows kelvaro_test_smtp)
target_sources(test_path_lab PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.cpp ${CMAKE_CURRENT_LIST_DIR}/ProbeLab.h)
