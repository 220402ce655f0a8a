# Where this build puts the recorder, as the last place the core looks for it: programs
# run from other folders during development still find the one built beside them.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    QUORVELLE_DEV_CAPTURE_HELPER="${CMAKE_BINARY_DIR}/bin/quorvelle-capture")
