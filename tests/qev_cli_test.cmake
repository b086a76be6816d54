# The qev tool's suite: runs the installed-style binary as a child process,
# and opens stores through the public interface of the shared library.
add_executable(qev_cli_test qev_cli_test.cpp http_node.cpp boost_json.cpp)
target_link_libraries(qev_cli_test PRIVATE qev_flags)
target_compile_definitions(qev_cli_test PRIVATE QEV_BINARY="$<TARGET_FILE:qev>"
                                                QEV_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
target_link_libraries(qev_cli_test PRIVATE logsvandrel CURL::libcurl Boost::headers Threads::Threads GTest::gtest
                                           GTest::gtest_main)
add_dependencies(qev_cli_test qev)
gtest_discover_tests(qev_cli_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)

# The reader and the spool of qev import, built from the tool's sources, beside
# the library's own answer parser (the internal archive), whose lines the
# reader's refusals must match.
add_executable(import_reader_test import_reader_test.cpp ${PROJECT_SOURCE_DIR}/tools/import_reader.cpp
                                  ${PROJECT_SOURCE_DIR}/tools/import_spool.cpp ${PROJECT_SOURCE_DIR}/tools/values.cpp)
target_link_libraries(import_reader_test PRIVATE qev_flags)
target_include_directories(import_reader_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(import_reader_test PRIVATE logsvandrel_internal CURL::libcurl Boost::headers GTest::gtest
                                                 GTest::gtest_main)
gtest_discover_tests(import_reader_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)

# qev serve behind a real HTTP server on 127.0.0.1, against anvil.
add_executable(qev_serve_test qev_serve_test.cpp http_node.cpp boost_json.cpp)
target_link_libraries(qev_serve_test PRIVATE qev_flags)
target_compile_definitions(qev_serve_test PRIVATE QEV_BINARY="$<TARGET_FILE:qev>"
                                                  QEV_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
target_link_libraries(qev_serve_test PRIVATE logsvandrel CURL::libcurl Boost::headers Threads::Threads GTest::gtest
                                             GTest::gtest_main)
add_dependencies(qev_serve_test qev)
gtest_discover_tests(qev_serve_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)

# The tool's JSON writer, from the tool's own source.
add_executable(tool_json_test tool_json_test.cpp ${PROJECT_SOURCE_DIR}/tools/json.cpp)
target_link_libraries(tool_json_test PRIVATE qev_flags)
target_include_directories(tool_json_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(tool_json_test PRIVATE Boost::headers GTest::gtest GTest::gtest_main)
gtest_discover_tests(tool_json_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 60)

# qev serve against hostile HTTP clients on raw sockets, following the
# scripted node.
add_executable(serve_hostile_test serve_hostile_test.cpp)
target_link_libraries(serve_hostile_test PRIVATE qev_flags)
target_compile_definitions(serve_hostile_test PRIVATE QEV_BINARY="$<TARGET_FILE:qev>"
                                                      QEV_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
target_link_libraries(serve_hostile_test PRIVATE qev_test_support logsvandrel_internal Threads::Threads GTest::gtest
                                                 GTest::gtest_main)
add_dependencies(serve_hostile_test qev)
gtest_discover_tests(serve_hostile_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

# qev serve's page in Debian's Chromium, driven by playwright-core from Node
# (tests/page/drive_page.cjs); skipped without them (.ci/run installs both).
add_executable(serve_page_test serve_page_test.cpp boost_json.cpp)
target_link_libraries(serve_page_test PRIVATE qev_flags)
target_compile_definitions(
  serve_page_test PRIVATE QEV_BINARY="$<TARGET_FILE:qev>" QEV_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                          QEV_PAGE_DRIVER="${CMAKE_CURRENT_SOURCE_DIR}/page/drive_page.cjs"
                          QEV_BROWSER_MODULES="${PROJECT_SOURCE_DIR}/.ci/browser/node_modules")
target_link_libraries(serve_page_test PRIVATE logsvandrel CURL::libcurl Boost::headers Threads::Threads GTest::gtest
                                              GTest::gtest_main)
add_dependencies(serve_page_test qev)
gtest_discover_tests(serve_page_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
