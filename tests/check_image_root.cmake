# cmake -DROOT=<dir> -P check_image_root.cmake
# Runs the configure-time check of QVX_IMAGE_ROOT on ROOT and prints the
# cleaned directory, or fails with the check's message.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/QvxImageRoot.cmake)
qvx_check_image_root("${ROOT}" clean)
message("cleaned=[${clean}]")
