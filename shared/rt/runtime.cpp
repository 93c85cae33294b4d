/*
 * Holds the process-wide thread-safety switch and the once-only setup of library mutexes that
 * ZorLibraryLock relies on, plus wrappers that pass straight to pthreads and the C library.
 * zor_setenv keeps its own table of the strings it gives putenv, because putenv puts the pointer
 * itself into the environment.
 */
#include "shared/rt/runtime.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int threadSafeLibrary = 1;

namespace {
pthread_mutex_t initMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int kEnvSlots = 1024;
char **envTable = nullptr;
}  // namespace

int zor_needlock(int *flag, pthread_mutex_t *mutex) {
    // The flag is read outside the init mutex, so it is read and set with
    // acquire/release order: a thread that sees it set also sees the mutex
    // initialised.
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) || !threadSafeLibrary) return threadSafeLibrary;
    // The global init mutex serialises first-time setup, and the flag is checked again under it,
    // so two threads arriving together initialise `mutex` once.
    pthread_mutex_lock(&initMutex);
    if (!*flag) {
        pthread_mutex_init(mutex, nullptr);
        __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&initMutex);
    return threadSafeLibrary;
}

int zor_key_create(pthread_key_t *key) {
    return pthread_key_create(key, nullptr);
}
int zor_key_delete(pthread_key_t *key) {
    return pthread_key_delete(*key);
}

int zor_getspecific(pthread_key_t *key, void **value) {
    *value = pthread_getspecific(*key);
    // pthread_getspecific reports no error, so this always answers 0.
    return 0;
}

int zor_setspecific(pthread_key_t *key, const void *value) {
    return pthread_setspecific(*key, value);
}

int zor_mutex_init(pthread_mutex_t *mutex) {
    return pthread_mutex_init(mutex, nullptr);
}
int zor_mutex_lock(pthread_mutex_t *mutex) {
    return pthread_mutex_lock(mutex);
}
int zor_mutex_unlock(pthread_mutex_t *mutex) {
    return pthread_mutex_unlock(mutex);
}
int zor_mutex_destroy(pthread_mutex_t *mutex) {
    return pthread_mutex_destroy(mutex);
}

int zor_thread_create(pthread_t *thread, void *(*fn)(void *), void *arg) {
    return pthread_create(thread, nullptr, fn, arg);
}

int zor_thread_join(pthread_t thread, void **result) {
    return pthread_join(thread, result);
}

void zor_thread_exit(void *result) {
    pthread_exit(result);
}

int zor_setenv(const char *name, const char *value) {
    if (!envTable) {
        envTable = static_cast<char **>(calloc(kEnvSlots, sizeof(char *)));
        if (!envTable) return -1;
    }
    size_t nameLen = strlen(name);
    size_t len = nameLen + strlen(value) + 2;
    char *entry = static_cast<char *>(malloc(len));
    if (!entry) return -1;
    snprintf(entry, len, "%s=%s", name, value);
    if (int rc = putenv(entry); rc != 0) {
        free(entry);
        return rc;
    }
    // Reuses the slot of a string with the same name, matched as the name followed by '=', so "AB"
    // does not match "ABC=1"; otherwise the first empty slot takes the new string.
    for (int i = 0; i < kEnvSlots; i++) {
        char *old = envTable[i];
        if (!old) {
            envTable[i] = entry;
            break;
        }
        if (strncmp(old, name, nameLen) == 0 && old[nameLen] == '=') {
            free(old);  // putenv replaced it, so the environment no longer points at it
            envTable[i] = entry;
            break;
        }
    }
    return 0;
}

int zor_rename(const char *from, const char *to) {
    return rename(from, to);
}

char *zor_strtolower(char *text) {
    if (!text) return nullptr;
    // tolower needs a value an unsigned char can hold, hence the cast of possibly negative chars.
    for (char *p = text; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}
