# The reliability suites: system-level behaviour under faults and misuse
# (full disks, killed processes, a second writer, damaged directories, a
# failing node).  Several drive a helper host program in child processes.
add_executable(reliability_child reliability_child.cpp)
target_link_libraries(reliability_child PRIVATE qev_flags)
target_link_libraries(reliability_child PRIVATE logsvandrel)

# qev_reliability(NAME TIMEOUT SOURCES...)
function(qev_reliability name timeout)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qev_flags)
  target_compile_definitions(${name} PRIVATE QEV_REL_CHILD="$<TARGET_FILE:reliability_child>")
  target_link_libraries(${name} PRIVATE logsvandrel_internal GTest::gtest GTest::gtest_main)
  add_dependencies(${name} reliability_child)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${timeout})
endfunction()

qev_reliability(reliability_lock_test 60 reliability_lock_test.cpp)
qev_reliability(reliability_damage_test 600 reliability_damage_test.cpp)
qev_reliability(reliability_disk_test 180 reliability_disk_test.cpp)
target_link_libraries(reliability_disk_test PRIVATE qev_test_support)
qev_reliability(reliability_faults_test 600 reliability_faults_test.cpp)
target_link_libraries(reliability_faults_test PRIVATE qev_test_support)
qev_reliability(reliability_kill_test 240 reliability_kill_test.cpp)
target_link_libraries(reliability_kill_test PRIVATE qev_test_support)

# The soak program: built with the suites, run only by scripts/soak.sh.
add_executable(reliability_soak reliability_soak.cpp)
target_link_libraries(reliability_soak PRIVATE qev_flags)
target_link_libraries(reliability_soak PRIVATE logsvandrel_internal qev_test_support)
