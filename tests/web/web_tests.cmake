# Browser tests of the editor page; included from tests/CMakeLists.txt.
add_test(NAME web_page COMMAND "${CMAKE_SOURCE_DIR}/tests/web/run")
set_tests_properties(web_page PROPERTIES
    ENVIRONMENT "AMBERTIDE_FRONTEND_JS=${AMBERTIDE_FRONTEND_JS};AMBERTIDE_PARAMETERS_JS=${AMBERTIDE_PARAMETERS_JS}"
    TIMEOUT 300)
