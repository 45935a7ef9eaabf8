#include "platform/ThreadName.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace pkv {
namespace {
thread_local std::string threadName;
}

void setCurrentThreadName(const std::string& name) {
    threadName = name;
#ifdef __linux__
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::string currentThreadName() { return threadName; }

}  // namespace pkv
