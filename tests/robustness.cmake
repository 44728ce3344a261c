# Robustness beyond the unit tests (which hold the random host sessions, the hostile
# input and the threads): the editor soak, which opens and closes the editor's window
# on a display, and the sanitizer runs. Included from tests/CMakeLists.txt.

add_executable(ambertide_editor_soak EditorSoak.cpp)
target_link_libraries(ambertide_editor_soak PRIVATE ambertide_test_support)
add_test(NAME editor_soak
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/with-display" $<TARGET_FILE:ambertide_editor_soak>)
set_tests_properties(editor_soak PROPERTIES TIMEOUT 600)

# Sanitizer builds (AMBERTIDE_SANITIZE, see the top level) label the tests they run
# "sanitized": AddressSanitizer with UndefinedBehaviorSanitizer runs the unit tests
# and the editor soak, ThreadSanitizer the concurrency test. The suppression files
# say what each entry hides and why.
if(AMBERTIDE_SANITIZE)
    set(ambertide_suppressions "${CMAKE_CURRENT_SOURCE_DIR}/sanitizers")
    set(ambertide_sanitizer_environment
        "ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
        "LSAN_OPTIONS=suppressions=${ambertide_suppressions}/lsan.supp:print_suppressions=0"
        "UBSAN_OPTIONS=suppressions=${ambertide_suppressions}/ubsan.supp:print_stacktrace=1:halt_on_error=1"
        "TSAN_OPTIONS=suppressions=${ambertide_suppressions}/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
        # The mutation loop is about a hundred times slower under the sanitizers; the
        # plain build runs the full 20000 inputs.
        "AMBERTIDE_STATE_FUZZ_ITERATIONS=1000")

    if("thread" IN_LIST AMBERTIDE_SANITIZE)
        add_test(NAME concurrency COMMAND ambertide_tests --gtest_filter=Concurrency.*)
        set(ambertide_sanitized_tests concurrency)
    else()
        set(ambertide_sanitized_tests unit editor_soak)
    endif()

    set_tests_properties(${ambertide_sanitized_tests} PROPERTIES
        LABELS sanitized
        ENVIRONMENT "${ambertide_sanitizer_environment}")
endif()
