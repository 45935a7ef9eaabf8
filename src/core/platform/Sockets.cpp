// SPDX-License-Identifier: Apache-2.0
#include "platform/Sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pkv {

std::intptr_t openUninheritedSocket(int family, int type, int protocol) {
#if defined(_WIN32)
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
#elif defined(SOCK_CLOEXEC)
    // Atomic: no window in which a process started by another thread could inherit it.
    return socket(family, type | SOCK_CLOEXEC, protocol);
#else
    int fd = socket(family, type, protocol);
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return -1;
    }
    return fd;
#endif
}

}  // namespace pkv
