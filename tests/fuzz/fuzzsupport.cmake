# Libraries shared by the fuzz targets, the regression replay and the whole-file
# property tests: the checks (giffuzzcheck) and the generated seed streams (gifseeds).
# Included from tests/CMakeLists.txt and from tests/fuzz/CMakeLists.txt; the first
# inclusion defines them.
if(NOT TARGET giffuzzcheck)
    add_library(giffuzzcheck STATIC
        ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fuzzcheck.h
    )
    target_include_directories(giffuzzcheck PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                               ${CMAKE_SOURCE_DIR}/tests/auto/shared)
    target_link_libraries(giffuzzcheck PUBLIC qgifcore ${GIF_QT}::Gui)

    add_library(gifseeds STATIC
        ${CMAKE_CURRENT_LIST_DIR}/seeds.cpp
        ${CMAKE_CURRENT_LIST_DIR}/seeds.h
    )
    target_include_directories(gifseeds PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    if(TARGET giftestsupport)
        target_link_libraries(gifseeds PUBLIC giftestsupport)
    else()
        target_sources(gifseeds PRIVATE ${CMAKE_SOURCE_DIR}/tests/auto/shared/gifwriter.cpp)
        target_include_directories(gifseeds PUBLIC ${CMAKE_SOURCE_DIR}/tests/auto/shared)
        target_link_libraries(gifseeds PUBLIC ${GIF_QT}::Gui)
    endif()
endif()
