# Account service: SHA-256 for the sign-in challenge from OpenSSL (the HTTPS client's
# own libraries come with src/https_client).
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(quorvelle_lib PUBLIC OpenSSL::Crypto)
