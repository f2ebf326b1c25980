# FFmpeg 5.1 from Debian (libavcodec 59, libavutil 57, libswscale 6, libavformat 59), found
# through pkg-config and wrapped in imported targets of our own:
#
#   Quellmar::FFmpeg        libavcodec, libavutil, libswscale: encoding, decoding, conversion
#   Quellmar::FFmpegFormat  Quellmar::FFmpeg and libavformat: reading and writing container files
#
# Every user of FFmpeg in the project links one of these two; include this file once from the
# top-level CMakeLists.txt (it is idempotent). The headers come in as system headers.
if(TARGET Quellmar::FFmpeg)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUELLMAR_FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec>=59 libavutil>=57 libswscale>=6)
pkg_check_modules(QUELLMAR_FFMPEG_FORMAT REQUIRED IMPORTED_TARGET libavformat>=59)

add_library(Quellmar::FFmpeg INTERFACE IMPORTED)
target_link_libraries(Quellmar::FFmpeg INTERFACE PkgConfig::QUELLMAR_FFMPEG)
add_library(Quellmar::FFmpegFormat INTERFACE IMPORTED)
target_link_libraries(Quellmar::FFmpegFormat INTERFACE
  PkgConfig::QUELLMAR_FFMPEG_FORMAT Quellmar::FFmpeg)
message(STATUS "FFmpeg: libavcodec ${QUELLMAR_FFMPEG_libavcodec_VERSION}, "
  "libavformat ${QUELLMAR_FFMPEG_FORMAT_VERSION}")
