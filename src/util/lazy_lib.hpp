// Shared libraries opened on first use. Most commands never parse XML or HTML or
// make a TLS connection, and mapping those libraries (with ICU, OpenSSL...) at every
// start would cost more than the rest of such a command (libcurl alone brings some
// thirty libraries: TLS, Kerberos, LDAP...). Functions of the libraries each
// layer names with vorna_optional_libraries in its own CMakeLists.txt (see
// cmake/lazy_stubs.cmake) are reached through small generated trampolines that
// open the library and bind the function on the first call; data objects are
// fetched with lazy_data.
#pragma once

namespace vorna::util {

// The address of a data object of a library, opening the library when needed. A
// library or symbol that cannot be found ends the process with a message, as a
// missing library would have stopped it at start-up.
void* lazy_data(const char* soname, const char* symbol);

}  // namespace vorna::util
