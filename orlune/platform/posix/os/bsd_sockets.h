// The BSD socket calls behind the stand-in's Winsock, in neutral types so that
// neither side's declarations meet the other's. Failures return -1 (or false)
// and give the Winsock error code a Windows user would see.
#pragma once

#include <cstddef>

namespace standin::bsd {

int OpenStreamSocketV6(int* winsockError);
bool SetV6Only(int fd, bool v6Only, int* winsockError);
// Resolves node and service, then tries each address in turn on the
// dual-stack socket, IPv4 ones as v4-mapped IPv6 addresses.
bool ConnectByName(int fd, const char* node, const char* service, int* winsockError);
// Never raises SIGPIPE.
long Send(int fd, const void* bytes, size_t length, int* winsockError);
bool Close(int fd, int* winsockError);

}  // namespace standin::bsd
