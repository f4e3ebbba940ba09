# Operational tests of krvserver: PostgreSQL cluster helper, scale-out and
# crash tests. Included from this folder's CMakeLists.txt.

# A throwaway PostgreSQL cluster on loopback for any test that needs one.
add_library(krv_testpg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pgcluster.cpp ${CMAKE_CURRENT_LIST_DIR}/pgcluster.h)
target_link_libraries(krv_testpg PUBLIC krv_defaults Qt6::Core Qt6::Network Qt6::Sql)

krv_add_test(tst_pgcluster SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pgcluster.cpp LIBS krv_testpg)

# Tests that run the krvserver program itself.
if(TARGET krvserver)
  add_library(krv_testserverprocess STATIC
    ${CMAKE_CURRENT_LIST_DIR}/serverprocess.cpp ${CMAKE_CURRENT_LIST_DIR}/serverprocess.h)
  target_link_libraries(krv_testserverprocess PUBLIC krv_defaults krv_shared Qt6::Network)
  target_compile_definitions(krv_testserverprocess PRIVATE
    KRV_SERVER_EXE="$<TARGET_FILE:krvserver>")
  add_dependencies(krv_testserverprocess krvserver)

  krv_add_test(tst_scaleout SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scaleout.cpp
               LIBS krv_testpg krv_testserverprocess krv_server)
  krv_add_test(tst_crash SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_crash.cpp
               LIBS krv_testpg krv_testserverprocess krv_server)
  # The database restarted, frozen and stopped under a serving krvserver.
  krv_add_test(tst_outage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_outage.cpp
               LIBS krv_testpg krv_testserverprocess krv_server Qt6::Network)
endif()

if(TARGET krvserver)
  krv_add_test(tst_serveport SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_serveport.cpp
               LIBS krv_testserverprocess)
endif()

# krvserver short of file descriptors (a lowered limit in the child). Not in
# the sanitizer build: its runtime holds descriptors of its own and slows the
# server so much that the moment it runs short cannot be brought about.
if(TARGET krvserver AND NOT KRV_SANITIZE)
  krv_add_test(tst_server_descriptors SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_server_descriptors.cpp
               LIBS krv_testserverprocess)
endif()
