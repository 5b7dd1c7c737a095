# Every library comes from Debian; scripts/packages.txt lists the packages.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(spdlog REQUIRED)
find_library(CCTZ cctz REQUIRED)

find_package(PkgConfig REQUIRED)
foreach(library IN ITEMS gmime-3.0 hiredis icu-uc libcurl libpcre2-8 libpq librabbitmq libssh pugixml)
  pkg_check_modules(${library} REQUIRED QUIET IMPORTED_TARGET ${library})
endforeach()
