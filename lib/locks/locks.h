// Mutexes that clang's thread-safety analysis understands (-Wthread-safety), and the
// annotations that name which lock guards what. libstdc++'s std::mutex carries none, so a
// member marked PW_GUARDED_BY(mu_) is only checked when mu_ is one of these and every lock
// is taken through MutexLock, UniqueLock, ReaderLock or WriterLock. Under GCC the
// annotations expand to nothing and the types are thin wrappers of the std ones.
#pragma once

#include <pthread.h>

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PW_THREAD_ANNOTATION(x)
#endif

#define PW_CAPABILITY(x) PW_THREAD_ANNOTATION(capability(x))
#define PW_SCOPED_CAPABILITY PW_THREAD_ANNOTATION(scoped_lockable)
#define PW_GUARDED_BY(x) PW_THREAD_ANNOTATION(guarded_by(x))
#define PW_PT_GUARDED_BY(x) PW_THREAD_ANNOTATION(pt_guarded_by(x))
#define PW_REQUIRES(...) PW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PW_REQUIRES_SHARED(...) PW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PW_ACQUIRE(...) PW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PW_ACQUIRE_SHARED(...) PW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PW_RELEASE(...) PW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PW_RELEASE_SHARED(...) PW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PW_RELEASE_GENERIC(...) PW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PW_TRY_ACQUIRE(...) PW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PW_EXCLUDES(...) PW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PW_ASSERT_CAPABILITY(x) PW_THREAD_ANNOTATION(assert_capability(x))
#define PW_RETURN_CAPABILITY(x) PW_THREAD_ANNOTATION(lock_returned(x))
#define PW_NO_THREAD_SAFETY_ANALYSIS PW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace locks {

// std::mutex, annotated. Lock it through MutexLock or UniqueLock.
//
// It spins a little before it sleeps (glibc's adaptive kind). The worker's locks are held for
// a few hundred nanoseconds (a line into the log's queue, a message out of the hand-out), far
// less than a sleep and a wake-up take: a thread that slept on one made the next one sleep
// too, and at a dozen request threads the log and the hand-out ran at the pace of the
// kernel's wake-ups, not of the work. std::mutex is a pthread mutex on glibc (its destructor
// does nothing), so it is made again of that kind before anyone can take it, and condition
// variables wait on it as on any std::mutex.
class PW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mu_.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PW_ACQUIRE() { mu_.lock(); }
  void unlock() PW_RELEASE() { mu_.unlock(); }
  bool try_lock() PW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// std::shared_mutex, annotated: ReaderLock for many readers, WriterLock for one writer.
class PW_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() PW_ACQUIRE() { mu_.lock(); }
  void unlock() PW_RELEASE() { mu_.unlock(); }
  void lock_shared() PW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() PW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope (std::lock_guard).
class PW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() PW_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex and can let it go and take it again (std::unique_lock), so a condition
// variable can wait on it: cv.wait(lock.native(), ...). A predicate that reads guarded
// members carries PW_REQUIRES(mu) itself, since the analysis does not follow it into the wait.
class PW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) PW_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() PW_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() PW_ACQUIRE() { lock_.lock(); }
  void unlock() PW_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex shared for its scope (std::shared_lock).
class PW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) PW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() PW_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class PW_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) PW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() PW_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace locks
