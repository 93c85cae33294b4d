// Thread-safety switch, lazily made library mutexes and thin POSIX wrappers
// shared by the kernel daemon (one thread) and client programs (several).
#pragma once

#include <pthread.h>

// 1 at start; the kernel daemon clears it once, before its initialisation
// chain. While it is 0 the shared runtime takes none of its library mutexes.
extern int threadSafeLibrary;

// Initialises `mutex` once (when the switch is on and `flag` is 0) and
// returns the switch: the caller locks and unlocks exactly when it is nonzero.
int zor_needlock(int *flag, pthread_mutex_t *mutex);

int zor_key_create(pthread_key_t *key);
int zor_key_delete(pthread_key_t *key);
int zor_getspecific(pthread_key_t *key, void **value);
int zor_setspecific(pthread_key_t *key, const void *value);

int zor_mutex_init(pthread_mutex_t *mutex);
int zor_mutex_lock(pthread_mutex_t *mutex);
int zor_mutex_unlock(pthread_mutex_t *mutex);
int zor_mutex_destroy(pthread_mutex_t *mutex);

int zor_thread_create(pthread_t *thread, void *(*fn)(void *), void *arg);
int zor_thread_join(pthread_t thread, void **result);
[[noreturn]] void zor_thread_exit(void *result);

// Puts "name=value" into the environment and remembers the string so that a
// later value of the same name frees the older one. 0, -1 when memory runs
// out, or putenv's nonzero result.
int zor_setenv(const char *name, const char *value);

int zor_rename(const char *from, const char *to);

// Lower-cases `text` in place; null gives null.
char *zor_strtolower(char *text);

// Scoped form of the guarded-section pattern around a library mutex.
class ZorLibraryLock {
  public:
    ZorLibraryLock(int *flag, pthread_mutex_t *mutex) : mutex_(mutex) {
        locked_ = zor_needlock(flag, mutex) != 0;
        if (locked_) zor_mutex_lock(mutex_);
    }
    ~ZorLibraryLock() {
        if (locked_) zor_mutex_unlock(mutex_);
    }
    ZorLibraryLock(const ZorLibraryLock &) = delete;
    ZorLibraryLock &operator=(const ZorLibraryLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
    bool locked_;
};
