# The regression replay: a QtTest that runs every file in tests/fuzz/regressions through
# the same checks as the fuzz targets and through QImageReader. Needs no libFuzzer, so it
# is part of every test build, the sanitizer build included.
add_executable(tst_fuzzregressions ${CMAKE_CURRENT_LIST_DIR}/tst_fuzzregressions.cpp)
target_link_libraries(tst_fuzzregressions PRIVATE giftestsupport gifdevicecheck gifcodestream)
target_compile_definitions(tst_fuzzregressions PRIVATE
    REGRESSIONS_DIR="${CMAKE_CURRENT_LIST_DIR}/regressions")
add_test(NAME fuzzregressions COMMAND tst_fuzzregressions)
set_tests_properties(fuzzregressions PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_PLUGIN_PATH=${GIF_PLUGIN_ROOT}"
    LABELS "fuzz"
    TIMEOUT 600
)
