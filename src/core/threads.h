// The set-up of a thread the library starts for itself: named, so that a
// host's thread list (and a profile) tells it apart, and with every signal
// blocked, since signals are the host's and must not interrupt the thread's
// receives (which would count as a broken connection) or its syncs.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace ej::core {

inline void own_thread(const char *name) {
  pthread_setname_np(pthread_self(), name);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace ej::core
