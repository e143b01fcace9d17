// C11 threads on top of pthreads, linked into every executable of a ThreadSanitizer build.
//
// librdkafka creates its threads and takes its locks through C11 <threads.h>. glibc implements
// those by calling its internal pthread functions directly, past ThreadSanitizer's interceptors,
// so TSan neither knows the library's threads nor sees its locks: it reports races on every
// hand-over between librdkafka's threads and ours, or crashes in a thread it never set up.
// Defined here, in the executable, these functions take precedence over glibc's for every
// shared library, and they call the pthread functions that TSan intercepts.
//
// The C11 types are glibc's pthread types under other names (glibc's own implementation casts
// them the same way), so the functions take the pthread types and <threads.h> is not included.
#include <cstdint>
#include <new>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace {

// glibc's values of the C11 result codes and mutex kinds.
enum : int { kSuccess = 0, kBusy = 1, kError = 2, kNomem = 3, kTimedout = 4 };
enum : int { kMtxRecursive = 1 };

int mapErr(int err) {
  switch (err) {
    case 0:
      return kSuccess;
    case ENOMEM:
      return kNomem;
    case EBUSY:
      return kBusy;
    case ETIMEDOUT:
      return kTimedout;
    default:
      return kError;
  }
}

using StartFn = int (*)(void*);

struct Start {
  StartFn fn;
  void* arg;
};

void* trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(start.fn(start.arg)));
}

}  // namespace

extern "C" {

int thrd_create(pthread_t* thr, StartFn fn, void* arg) {
  Start* start = new (std::nothrow) Start{fn, arg};
  if (!start) return kNomem;
  int err = pthread_create(thr, nullptr, trampoline, start);
  if (err) delete start;
  return mapErr(err);
}

int thrd_join(pthread_t thr, int* res) {
  void* ret = nullptr;
  int err = pthread_join(thr, &ret);
  if (err == 0 && res) *res = static_cast<int>(reinterpret_cast<intptr_t>(ret));
  return mapErr(err);
}

int thrd_detach(pthread_t thr) { return mapErr(pthread_detach(thr)); }

[[noreturn]] void thrd_exit(int res) {
  pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(res)));
}

pthread_t thrd_current(void) { return pthread_self(); }

int thrd_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b); }

int thrd_sleep(const struct timespec* duration, struct timespec* remaining) {
  if (nanosleep(duration, remaining) == 0) return 0;
  return errno == EINTR ? -1 : -2;
}

void thrd_yield(void) { sched_yield(); }

int mtx_init(pthread_mutex_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(
      &attr, (type & kMtxRecursive) ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  int err = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return mapErr(err);
}

int mtx_lock(pthread_mutex_t* m) { return mapErr(pthread_mutex_lock(m)); }

int mtx_trylock(pthread_mutex_t* m) { return mapErr(pthread_mutex_trylock(m)); }

int mtx_timedlock(pthread_mutex_t* m, const struct timespec* deadline) {
  return mapErr(pthread_mutex_timedlock(m, deadline));
}

int mtx_unlock(pthread_mutex_t* m) { return mapErr(pthread_mutex_unlock(m)); }

void mtx_destroy(pthread_mutex_t* m) { pthread_mutex_destroy(m); }

int cnd_init(pthread_cond_t* c) { return mapErr(pthread_cond_init(c, nullptr)); }

int cnd_signal(pthread_cond_t* c) { return mapErr(pthread_cond_signal(c)); }

int cnd_broadcast(pthread_cond_t* c) { return mapErr(pthread_cond_broadcast(c)); }

int cnd_wait(pthread_cond_t* c, pthread_mutex_t* m) { return mapErr(pthread_cond_wait(c, m)); }

int cnd_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* deadline) {
  return mapErr(pthread_cond_timedwait(c, m, deadline));
}

void cnd_destroy(pthread_cond_t* c) { pthread_cond_destroy(c); }

void call_once(pthread_once_t* flag, void (*fn)(void)) { pthread_once(flag, fn); }

}  // extern "C"

// librdkafka is not instrumented: TSan sees its frees and copies through the interceptors but
// not the atomic reference counts that order them, and would report every message it hands
// over. Its locks and threads are seen through the functions above.
extern "C" const char* __tsan_default_suppressions() {
  // The pthread calls librdkafka makes through this file come from the executable, not from
  // the library, so called_from_lib does not cover races inside librdkafka seen here.
  // glibc builds its time zone names once, under its own lock, on the first localtime_r of
  // any thread; TSan sees the allocation but not that lock, so a second thread reading tm_zone
  // afterwards (record's time printing) looks like a race.
  // Debian's civetweb 1.15 dates the answers it makes itself (to a request head that timed
  // out, say) with gmtime(), whose one static result two of its threads then share: such an
  // answer's Date header may come out wrong, nothing else; our code uses gmtime_r.
  return "called_from_lib:librdkafka.so\n"
         "called_from_lib:librdkafka++.so\n"
         "race:tsan_thrd.cpp\n"
         "race:__tzstring\n"
         "race:gmtime\n";
}
