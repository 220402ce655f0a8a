# HTTP on Boost.Beast and Asio, used header-only; one Boost version for the whole build.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
target_link_libraries(quorvelle_lib PUBLIC Boost::headers Threads::Threads)
target_compile_definitions(quorvelle_lib PUBLIC BOOST_ASIO_NO_DEPRECATED)
