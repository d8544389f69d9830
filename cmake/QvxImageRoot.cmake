# qvx_check_image_root(<root> <out-var>)
#
# Checks the report's image directory at configure time and stores it, without
# trailing slashes, in <out-var>. The report formats its paths into a 260-byte
# buffer from "<root>/data/QuorvixImageData/<n>.jpg"; a root that could not
# fit, or that is not a plain absolute path, is refused here rather than
# truncated or misread at run time. The root becomes part of a C string and a
# printf format, so '%', '"', '\' and control characters are refused too.
function(qvx_check_image_root root out_var)
  if(NOT IS_ABSOLUTE "${root}")
    message(FATAL_ERROR "QVX_IMAGE_ROOT must be an absolute directory, got '${root}'")
  endif()
  if(root MATCHES "[%\"\\\\]" OR root MATCHES "[\n\r\t]")
    message(FATAL_ERROR "QVX_IMAGE_ROOT must not contain %, \", \\ or control characters: '${root}'")
  endif()
  string(REGEX REPLACE "/+$" "" clean "${root}")
  string(LENGTH "${clean}/data/QuorvixImageData/0.jpg" path_length)
  if(path_length GREATER 259)
    message(FATAL_ERROR "QVX_IMAGE_ROOT is too long: the report's image path would be "
      "${path_length} bytes, and its buffer holds 259 and the terminating NUL")
  endif()
  set(${out_var} "${clean}" PARENT_SCOPE)
endfunction()
