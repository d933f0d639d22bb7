# Run as a test (cmake -P), not at configure time, so a version bumped ahead
# of its changelog entry still builds and runs; only the release check fails.
#   VERSION, PACKAGE, CHANGELOG, METAINFO: given with -D.

file(READ ${CHANGELOG} changelog)
string(REGEX MATCH "^[^\n]*" newest "${changelog}")
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT newest MATCHES "^${PACKAGE} \\(${version_pattern}\\) ")
    message(FATAL_ERROR "${CHANGELOG}: the newest entry is not version ${VERSION}: ${newest}")
endif()

file(READ ${METAINFO} metainfo)
if(NOT metainfo MATCHES "<release version=\"([^\"]+)\"")
    message(FATAL_ERROR "${METAINFO}: no <release version=\"...\">")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "${METAINFO}: the newest release is ${CMAKE_MATCH_1}, not ${VERSION}")
endif()
