# Operational tests of krvserver: PostgreSQL cluster helper, scale-out and
# crash tests. Included from this folder's CMakeLists.txt.

# A throwaway PostgreSQL cluster on loopback for any test that needs one.
add_library(krv_testpg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pgcluster.cpp ${CMAKE_CURRENT_LIST_DIR}/pgcluster.h)
target_link_libraries(krv_testpg PUBLIC krv_defaults Qt6::Core Qt6::Network Qt6::Sql)

krv_add_test(tst_pgcluster SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pgcluster.cpp LIBS krv_testpg)
