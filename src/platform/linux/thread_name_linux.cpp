// Linux: pthread_setname_np (15 characters at most).
#include <pthread.h>

#include "platform/thread_name.h"

namespace tavro::platform {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tavro::platform
