# HTTPS client: libcurl (OpenSSL flavour); OpenSSL itself for the extra trusted CAs.
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(quorvelle_lib PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
