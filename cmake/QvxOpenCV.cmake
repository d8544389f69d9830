# Provides qvx::opencv: OpenCV's core, imgproc and imgcodecs modules.
#
# A full OpenCV install ships a CMake package and is used when present.
# Debian's component packages (libopencv-core-dev, libopencv-imgproc-dev,
# libopencv-imgcodecs-dev) ship none, so the headers and libraries are then
# found directly and wrapped in imported targets.
set(_qvx_cv_modules core imgproc imgcodecs)

find_package(OpenCV QUIET COMPONENTS ${_qvx_cv_modules})

add_library(qvx::opencv INTERFACE IMPORTED)
if(OpenCV_FOUND)
  message(STATUS "OpenCV ${OpenCV_VERSION} from its CMake package")
  set_target_properties(qvx::opencv PROPERTIES
    INTERFACE_LINK_LIBRARIES "opencv_core;opencv_imgproc;opencv_imgcodecs")
  return()
endif()

find_path(QVX_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4
  DOC "Directory holding opencv2/core.hpp")
if(NOT QVX_OPENCV_INCLUDE_DIR)
  message(FATAL_ERROR "OpenCV headers not found: run tools/setup.sh "
    "(it installs libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev)")
endif()

set(_qvx_cv_targets)
foreach(module IN LISTS _qvx_cv_modules)
  find_library(QVX_OPENCV_${module}_LIBRARY opencv_${module})
  if(NOT QVX_OPENCV_${module}_LIBRARY)
    message(FATAL_ERROR "libopencv_${module} not found: run tools/setup.sh")
  endif()
  add_library(qvx::opencv_${module} SHARED IMPORTED)
  set_target_properties(qvx::opencv_${module} PROPERTIES
    IMPORTED_LOCATION "${QVX_OPENCV_${module}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QVX_OPENCV_INCLUDE_DIR}")
  list(APPEND _qvx_cv_targets qvx::opencv_${module})
endforeach()
set_target_properties(qvx::opencv PROPERTIES INTERFACE_LINK_LIBRARIES "${_qvx_cv_targets}")
message(STATUS "OpenCV from ${QVX_OPENCV_INCLUDE_DIR}")
