# OpenIGTLink 1.11 from Debian (protocol 2, header version 1).
#
# The package installs a config file without a version file and a "use" file that adds
# global compiler and linker flags; we read only the config file's variables and wrap them
# in an imported target of our own, so its headers come in as system headers and nothing
# else of the package reaches our flags.
find_package(OpenIGTLink CONFIG REQUIRED)
if(NOT OpenIGTLink_VERSION_MAJOR EQUAL 1 OR OpenIGTLink_VERSION_MINOR LESS 11)
  message(FATAL_ERROR "OpenIGTLink 1.11 or a later 1.x is needed (protocol 2); found "
    "${OpenIGTLink_VERSION_MAJOR}.${OpenIGTLink_VERSION_MINOR} in ${OpenIGTLink_DIR}")
endif()
if(NOT OpenIGTLink_PROTOCOL_VERSION EQUAL 2)
  message(FATAL_ERROR "OpenIGTLink was built for protocol ${OpenIGTLink_PROTOCOL_VERSION}; protocol 2 is needed")
endif()

find_library(QUELLMAR_OPENIGTLINK_LIBRARY NAMES ${OpenIGTLink_LIBRARIES}
  HINTS ${OpenIGTLink_LIBRARY_DIRS} REQUIRED)
find_path(QUELLMAR_OPENIGTLINK_INCLUDE_DIR igtlMessageBase.h
  HINTS ${OpenIGTLink_INCLUDE_DIRS} REQUIRED)

if(NOT TARGET Quellmar::OpenIGTLink)
  add_library(Quellmar::OpenIGTLink SHARED IMPORTED)
  set_target_properties(Quellmar::OpenIGTLink PROPERTIES
    IMPORTED_LOCATION "${QUELLMAR_OPENIGTLINK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUELLMAR_OPENIGTLINK_INCLUDE_DIR}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUELLMAR_OPENIGTLINK_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
message(STATUS "OpenIGTLink ${OpenIGTLink_VERSION_MAJOR}.${OpenIGTLink_VERSION_MINOR}.${OpenIGTLink_VERSION_PATCH}: ${QUELLMAR_OPENIGTLINK_LIBRARY}")
