# One version: the newest entry of debian/changelog must name the version in
# project(). Its date becomes the AppStream release date (VELMORAN_RELEASE_DATE,
# YYYY-MM-DD), so the packages, the window and the metadata agree.
set(velmoran_changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                             ${velmoran_changelog})
file(STRINGS ${velmoran_changelog} velmoran_changelog_head LIMIT_COUNT 1)
# "velmoran-access (2.2.0) unstable; urgency=medium"; an epoch or a Debian
# revision (1:2.2.0-1) would not be part of the program's version.
if(NOT velmoran_changelog_head MATCHES "^velmoran-access \\(([0-9]+:)?([^)-]+)(-[^)]*)?\\) ")
  message(FATAL_ERROR "debian/changelog does not start with a velmoran-access entry")
endif()
if(NOT CMAKE_MATCH_2 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "debian/changelog's newest entry is ${CMAKE_MATCH_2}, project() says "
                      "${PROJECT_VERSION}: add a changelog entry (dch -v ${PROJECT_VERSION})")
endif()

# The trailer line of that entry: " -- NAME <MAIL>  Wed, 16 Dec 2026 12:00:00 +0000".
file(STRINGS ${velmoran_changelog} velmoran_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT velmoran_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "debian/changelog: no date in \"${velmoran_changelog_trailer}\"")
endif()
set(velmoran_day ${CMAKE_MATCH_1})
set(velmoran_year ${CMAKE_MATCH_3})
set(velmoran_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND velmoran_months ${CMAKE_MATCH_2} velmoran_month)
math(EXPR velmoran_month "${velmoran_month} + 1")
if(velmoran_month EQUAL 0)
  message(FATAL_ERROR "debian/changelog: no month in \"${velmoran_changelog_trailer}\"")
endif()
if(velmoran_month LESS 10)
  set(velmoran_month 0${velmoran_month})
endif()
if(velmoran_day MATCHES "^[0-9]$")
  set(velmoran_day 0${velmoran_day})
endif()
set(VELMORAN_RELEASE_DATE ${velmoran_year}-${velmoran_month}-${velmoran_day})
