// Linux: thread names through pthread_setname_np (at most 15 bytes). Needs: glibc.
#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace tavro::platform {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tavro::platform
